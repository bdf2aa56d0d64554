// The program's own colour reduction and resize stand in for the library's
// only where they are known to give its result: on checked releases, and
// while a check against the library agrees.
#include <gtest/gtest.h>

#include "conversion/FastPaths.h"
#include "conversion/ImageMagickObject_TLB.h"
#include "conversion/Renditions.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

struct FastPathsTest : ::testing::Test {
    test::TempDir dir;
    void TearDown() override {
        SetLibraryReleaseForTesting("");
        BreakFastPathForTesting(FastPath::ColorReduction, false);
        BreakFastPathForTesting(FastPath::Resize, false);
    }
    // The twenty renditions of a soft logo, as "Create all icons" runs them.
    std::vector<std::vector<std::uint8_t>> Grid() {
        const std::string input = test::MakeLogo(dir.File("tmp.png"), 120);
        const auto lists = GridArguments(input, dir.Path().string() + "/");
        TMagickImage service(true, dir.Path().string() + "/");
        service.Expect(lists);
        std::vector<std::vector<std::uint8_t>> outputs;
        for (const auto& list : lists) {
            service.Convert(list);
            outputs.push_back(test::ReadBytes(list.back()));
        }
        return outputs;
    }
};

TEST_F(FastPathsTest, OnlyCheckedReleasesUseThem) {
    EXPECT_TRUE(IsCheckedLibraryRelease("6.9.11-60"));
    for (const char* other : {"6.9.12-40", "6.9.12-98", "6.9.13-26", "7.1.1-15", ""})
        EXPECT_FALSE(IsCheckedLibraryRelease(other)) << other;
    SetLibraryReleaseForTesting("6.9.12-40");
    EXPECT_FALSE(FastPathAllowed(FastPath::ColorReduction));
    EXPECT_FALSE(FastPathAllowed(FastPath::Resize));
    const auto library = Grid();
    SetLibraryReleaseForTesting("");
    if (!IsCheckedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a checked release";
    EXPECT_TRUE(FastPathAllowed(FastPath::ColorReduction));
    EXPECT_TRUE(FastPathAllowed(FastPath::Resize));
    EXPECT_EQ(Grid(), library);
}

// A native path that gives another result than the library's is caught by
// the check on a small picture and left out; the outputs stay the library's.
TEST_F(FastPathsTest, AWrongNativePathIsCaughtByTheCheck) {
    if (!IsCheckedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a checked release";
    SetLibraryReleaseForTesting("6.9.12-40");
    const auto library = Grid();
    SetLibraryReleaseForTesting("");
    for (FastPath broken : {FastPath::ColorReduction, FastPath::Resize}) {
        const FastPath other = broken == FastPath::Resize ? FastPath::ColorReduction : FastPath::Resize;
        BreakFastPathForTesting(broken, true);
        EXPECT_FALSE(FastPathAllowed(broken));
        EXPECT_TRUE(FastPathAllowed(other));
        EXPECT_EQ(Grid(), library);
        BreakFastPathForTesting(broken, false);
    }
}

}  // namespace
}  // namespace pixvane
