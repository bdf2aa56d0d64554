// Test entry: a headless Qt application around GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include "picture/Picture.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    pixvane::RegisterPngFormat();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
