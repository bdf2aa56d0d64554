// The program's own colour reduction and resize stand in for the library's
// only where they are known to give its result: on checked releases, and
// while a check against the library agrees.
#include <gtest/gtest.h>

#include <magick/MagickCore.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "conversion/FastPaths.h"
#include "conversion/ImageMagickObject_TLB.h"
#include "conversion/Renditions.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

struct FastPathsTest : ::testing::Test {
    test::TempDir dir;
    void TearDown() override {
        SetLibraryReleaseForTesting("");
        for (FastPath path : AllPaths) BreakFastPathForTesting(path, false);
    }
    static constexpr FastPath AllPaths[] = {FastPath::ColorReduction, FastPath::Resize, FastPath::AlphaPass};
    // The twenty renditions of a soft logo (or an opaque photo), as "Create
    // all icons" runs them.
    std::vector<std::vector<std::uint8_t>> Grid(int size = 120, bool photo = false) {
        const std::string input =
            photo ? test::MakePhoto(dir.File("tmp.png"), size, size) : test::MakeLogo(dir.File("tmp.png"), size);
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
    for (FastPath path : AllPaths) EXPECT_FALSE(FastPathAllowed(path));
    const auto library = Grid();
    SetLibraryReleaseForTesting("");
    if (!IsCheckedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a checked release";
    for (FastPath path : AllPaths) EXPECT_TRUE(FastPathAllowed(path));
    EXPECT_EQ(Grid(), library);
}

// A native path that gives another result than the library's is caught by
// the check on a small picture and left out; the outputs stay the library's.
TEST_F(FastPathsTest, AWrongNativePathIsCaughtByTheCheck) {
    if (!IsCheckedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a checked release";
    SetLibraryReleaseForTesting("6.9.12-40");
    const auto library = Grid();
    SetLibraryReleaseForTesting("");
    for (FastPath broken : AllPaths) {
        BreakFastPathForTesting(broken, true);
        for (FastPath path : AllPaths) EXPECT_EQ(FastPathAllowed(path), path != broken);
        EXPECT_EQ(Grid(), library);
        BreakFastPathForTesting(broken, false);
    }
}

// Where the library's limits cannot hold the picture and two preparations
// beside it, preparations are made one at a time, the reductions kept as
// indexes of our own and the mask's rows made from the input's as they are
// read; a rendition the native resize leaves (the picture's own size) is
// made by the library from the input. The library's bytes, every one.
TEST_F(FastPathsTest, LimitsTooSmallForTwoPreparationsGiveTheSameBytes) {
    struct LimitsCase {
        int size;
        bool photo;
    };
    for (const LimitsCase c : {LimitsCase{400, false}, LimitsCase{400, true}, LimitsCase{48, false}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.photo ? " photo" : " logo"));
        SetLibraryReleaseForTesting("6.9.12-40");
        const auto library = Grid(c.size, c.photo);
        SetLibraryReleaseForTesting("");
        const MagickSizeType memory = GetMagickResourceLimit(MemoryResource), map = GetMagickResourceLimit(MapResource);
        const MagickSizeType copy = MagickSizeType(c.size) * c.size * sizeof(PixelPacket);
        SetMagickResourceLimit(MemoryResource, copy);
        SetMagickResourceLimit(MapResource, copy / 2);
        const auto tight = Grid(c.size, c.photo);
        SetMagickResourceLimit(MemoryResource, memory);
        SetMagickResourceLimit(MapResource, map);
        ASSERT_EQ(tight.size(), library.size());
        for (std::size_t i = 0; i < tight.size(); ++i) EXPECT_TRUE(tight[i] == library[i]) << "rendition " << i;
    }
}

// The verdict is kept for this build of the library and of the program: a
// kept "no" makes the library do the work without a check, and a check's
// verdict is written where none was kept. The verdicts of older builds go
// once there are more than a few.
TEST_F(FastPathsTest, TheVerdictIsKeptPerBuild) {
    if (!IsCheckedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a checked release";
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string previous = old ? old : "";
    ::setenv("XDG_CACHE_HOME", dir.Path().c_str(), 1);
    const std::string file = FastPathVerdictFile();
    if (file.empty()) GTEST_SKIP() << "this build carries no build identity";
    EXPECT_EQ(file.rfind(dir.Path().string() + "/pixvane/fast-paths-", 0), 0u) << file;
    SetLibraryReleaseForTesting("6.9.12-40");
    const auto library = Grid();
    test::WriteBytes(file, {'0', '?', '0', '\n'});
    const fs::path folder = fs::path(file).parent_path();
    const auto now = fs::file_time_type::clock::now();
    for (int age = 1; age <= 20; ++age) {
        const fs::path old = folder / ("fast-paths-0000-" + std::to_string(age));
        test::WriteBytes(old.string(), {'1', '1', '1', '\n'});
        fs::last_write_time(old, now - std::chrono::hours(age));
    }
    test::WriteBytes((folder / "tmpload.png").string(), {1});
    fs::last_write_time(folder / "tmpload.png", now - std::chrono::hours(100));
    SetLibraryReleaseForTesting("");
    EXPECT_FALSE(FastPathAllowed(FastPath::ColorReduction));
    EXPECT_TRUE(FastPathAllowed(FastPath::Resize));
    EXPECT_FALSE(FastPathAllowed(FastPath::AlphaPass));
    EXPECT_EQ(test::ReadBytes(file), (std::vector<std::uint8_t>{'0', '1', '0', '\n'}));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    std::set<std::string> latest{fs::path(file).filename().string(), "tmpload.png"};
    for (int age = 1; age <= 15; ++age) latest.insert("fast-paths-0000-" + std::to_string(age));
    EXPECT_EQ(left, latest);
    EXPECT_EQ(Grid(), library);
    if (old) ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace pixvane
