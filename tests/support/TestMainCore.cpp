// Test entry of the suites that need no window: GoogleTest alone.
#include <gtest/gtest.h>

#include "picture/Picture.h"

int main(int argc, char** argv) {
    pixvane::RegisterPngFormat();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
