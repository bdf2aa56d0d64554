// The program's own colour reduction and resize stand in for the library's
// only where they are known to give its result: on the releases they
// follow, and while a check against the library agrees.
#include <gtest/gtest.h>

#include "magick/MagickApi.h"

#include <chrono>
#include <filesystem>
#include <set>

#include "core/Progress.h"
#include "magick/RgbaWorkFile.h"
#include "native/FastPaths.h"
#include "conversion/ImageMagickObject_TLB.h"
#include "render/Renditions.h"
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
    static constexpr FastPath AllPaths[] = {FastPath::ColorReduction, FastPath::Resize, FastPath::AlphaPass,
                                           FastPath::RgbaWorkFile};
    // Whether this build's native code follows its library in that path
    // (ImageMagick 7's resize and alpha passes are the library's own).
    static bool Built(FastPath path) { return BranchBits(path) != 0; }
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

TEST_F(FastPathsTest, OnlyReleasesTheyFollowUseThem) {
    struct Releases {
        std::vector<const char*> followed, others;
    };
    // Each generation's own: a build for one never follows the other.
    const Releases releases = magick::Major == 7
                                  ? Releases{{"7.1.1-43", "7.1.1-15", "7.1.2-3"}, {"6.9.11-60", "7.0.10-61", "6.8.9-9", ""}}
                                  : Releases{{"6.9.11-60", "6.9.12-40", "6.9.12-98", "6.9.13-26"},
                                             {"6.8.9-9", "7.1.1-15", "7.1.1-43", ""}};
    for (const char* followed : releases.followed) EXPECT_TRUE(FollowedLibraryRelease(followed)) << followed;
    for (const char* other : releases.others) EXPECT_FALSE(FollowedLibraryRelease(other)) << other;
    SetLibraryReleaseForTesting("6.8.9-9");
    for (FastPath path : AllPaths) EXPECT_FALSE(FastPathAllowed(path));
    const auto library = Grid();
    SetLibraryReleaseForTesting("");
    if (!FollowedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a release the native passes follow";
    for (FastPath path : AllPaths) EXPECT_EQ(FastPathAllowed(path), Built(path));
    EXPECT_EQ(Grid(), library);
}

// A native path that gives another result than the library's is caught by
// the check on a small picture and left out; the outputs stay the library's.
TEST_F(FastPathsTest, AWrongNativePathIsCaughtByTheCheck) {
    if (!FollowedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a release the native passes follow";
    SetLibraryReleaseForTesting("6.8.9-9");
    const auto library = Grid();
    SetLibraryReleaseForTesting("");
    for (FastPath broken : AllPaths) {
        if (!Built(broken)) continue;
        BreakFastPathForTesting(broken, true);
        for (FastPath path : AllPaths) EXPECT_EQ(FastPathAllowed(path), Built(path) && path != broken);
        EXPECT_EQ(Grid(), library);
        BreakFastPathForTesting(broken, false);
    }
}

// Each branch of the native code, made wrong alone, is caught: the probes
// take every branch a real picture can (both orders of the resize's passes,
// several strips, grey rows, a colour tree cut while it is built, opaque
// grey, palettes, 16-bit samples) and compare what it gives. The check
// with nothing wrong passes, so each one is taken; the other paths stay on.
TEST_F(FastPathsTest, EachBranchMadeWrongAloneIsCaught) {
    if (!FollowedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a release the native passes follow";
    for (unsigned b = 0; b < static_cast<unsigned>(Branch::Count); ++b) {
        if (!(NativeBranchBits() & (1ul << b))) continue;
        const Branch branch = static_cast<Branch>(b);
        SCOPED_TRACE("branch " + std::to_string(b));
        BreakBranchForTesting(branch, true);
        for (FastPath path : AllPaths) EXPECT_EQ(FastPathAllowed(path), Built(path) && path != PathOf(branch));
        BreakBranchForTesting(branch, false);
    }
    for (FastPath path : AllPaths) EXPECT_EQ(FastPathAllowed(path), Built(path));
}

// The build checks the program's fast paths and keeps the verdicts beside
// it: a run with an empty cache checks nothing and keeps nothing. A copy of
// the program beside verdicts made for other builds checks for itself, and
// makes the same icon.
TEST_F(FastPathsTest, TheBuildKeepsTheProgramsVerdictsBesideIt) {
    if (!FollowedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a release the native passes follow";
    const fs::path built = fs::path(PIXVANE_BINARY).parent_path() / "pixvane.fast-paths";
    if (!fs::exists(built)) GTEST_SKIP() << "this build kept no verdicts beside the program (no build identity?)";
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 96);
    auto keptIn = [](const fs::path& cache) {
        std::set<std::string> kept;
        if (fs::exists(cache / "pixvane"))
            for (const auto& entry : fs::directory_iterator(cache / "pixvane")) kept.insert(entry.path().filename().string());
        return kept;
    };
    const test::Result run = test::Pixvane({"icon", logo, "-o", dir.File("built.ico")}, 300,
                                           {{"XDG_CACHE_HOME", dir.File("cache")}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(keptIn(dir.File("cache")).empty());

    fs::create_directory(dir.Path() / "copy");
    fs::copy_file(PIXVANE_BINARY, dir.Path() / "copy" / "pixvane");
    fs::create_directory(dir.Path() / "copy" / "tmp_image");
    test::WriteBytes(dir.File("copy/pixvane.fast-paths"),
                     {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', ' ',
                      '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', ' ', '0', '0', '0', '0', '\n'});
    const std::string command = "XDG_CACHE_HOME='" + dir.File("cache2") + "' QT_QPA_PLATFORM=offscreen '" +
                                dir.File("copy/pixvane") + "' icon '" + logo + "' -o '" + dir.File("copy.ico") + "' 2>&1";
    EXPECT_EQ(test::Capture(command), "");
    const auto kept = keptIn(dir.File("cache2"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->rfind("fast-paths-", 0), 0u);
    EXPECT_EQ(test::ReadBytes(dir.File("copy.ico")), test::ReadBytes(dir.File("built.ico")));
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
        SetLibraryReleaseForTesting("6.8.9-9");
        const auto library = Grid(c.size, c.photo);
        SetLibraryReleaseForTesting("");
        const MagickSizeType memory = GetMagickResourceLimit(MemoryResource), map = GetMagickResourceLimit(MapResource);
        const MagickSizeType copy = MagickSizeType(c.size) * c.size * magick::CachedPixelBytes;
        SetMagickResourceLimit(MemoryResource, copy);
        SetMagickResourceLimit(MapResource, copy / 2);
        const auto tight = Grid(c.size, c.photo);
        SetMagickResourceLimit(MemoryResource, memory);
        SetMagickResourceLimit(MapResource, map);
        ASSERT_EQ(tight.size(), library.size());
        for (std::size_t i = 0; i < tight.size(); ++i) EXPECT_TRUE(tight[i] == library[i]) << "rendition " << i;
    }
}

// A loaded picture's work file is the one the writer's own count of its
// colours gives, byte for byte, where the writer is told RGBA (a soft logo
// of two colours, translucent noise) and where the count would end
// otherwise and it is not (grey, a palette's worth of colours, no
// translucent pixel, 16 bits, interlaced).
TEST_F(FastPathsTest, TheWorkFileOfALoadIsTheWritersOwn) {
    if (!FollowedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a release the native passes follow";
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 200);
    const struct Case {
        const char* name;
        std::string make;  // convert arguments before the file's name
        bool told;
    } cases[] = {
        {"logo8.png", "-size 200x200 xc:none -fill '#1e5adc' -draw 'circle 100,100 100,20' -fill '#f0c020' "
                      "-draw 'roundrectangle 66,66 134,134 12,12' -blur 0x4 -depth 8", true},
        {"noise.png", "-seed 5 -size 90x70 xc: +noise Random -alpha set -channel A -evaluate set 60% +channel -depth 8",
         true},
        {"grey.png", "'" + logo + "' -colorspace Gray", false},
        {"few.png", "'" + logo + "' -depth 8", false},  // one colour in 156 opacities
        {"binary.png", "-seed 5 -size 90x70 xc: +noise Random -alpha set -channel A -threshold 50% +channel", false},
        {"deep.png", "'" + logo + "' -depth 16", false},
        {"interlaced.png", "'" + logo + "' -interlace PNG", false},
    };
    const std::string work = dir.Path().string() + "/work/";
    fs::create_directory(work);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        ASSERT_EQ(test::RunConvert(c.make + " '" + file + "'"), 0);
        EXPECT_EQ(WriterKeepsRgba(file), c.told);
        std::vector<std::uint8_t> counted;
        for (const char* release : {"6.8.9-9", ""}) {
            SetLibraryReleaseForTesting(release);
            TMagickImage service(true, work);
            service.Convert({file, work + "tmpload.png"});
            if (counted.empty()) counted = test::ReadBytes(work + "tmpload.png");
            else EXPECT_TRUE(test::ReadBytes(work + "tmpload.png") == counted);
        }
    }
}

// The verdict is kept for this build of the library and of the program: a
// kept "no" makes the library do the work without a check, and a check's
// verdict is written where none was kept. The verdicts of older builds go
// once there are more than a few.
TEST_F(FastPathsTest, TheVerdictIsKeptPerBuild) {
    if (!FollowedLibraryRelease(LibraryRelease())) GTEST_SKIP() << "ImageMagick " << LibraryRelease() << " is not a release the native passes follow";
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string previous = old ? old : "";
    ::setenv("XDG_CACHE_HOME", dir.Path().c_str(), 1);
    const std::string file = FastPathVerdictFile();
    if (file.empty()) GTEST_SKIP() << "this build carries no build identity";
    EXPECT_EQ(file.rfind(dir.Path().string() + "/pixvane/fast-paths-", 0), 0u) << file;
    SetLibraryReleaseForTesting("6.8.9-9");
    const auto library = Grid();
    // One path's verdict kept as "no", one not yet checked: the resize
    // where this build follows the library's, else the colour reduction.
    const bool resize = Built(FastPath::Resize);
    const FastPath checked = resize ? FastPath::Resize : FastPath::ColorReduction;
    const FastPath kept = resize ? FastPath::ColorReduction : FastPath::Resize;
    std::vector<std::uint8_t> verdicts{'0', '0', '0', '?', '\n'};
    verdicts[static_cast<int>(checked)] = '?';
    test::WriteBytes(file, verdicts);
    const fs::path folder = fs::path(file).parent_path();
    const auto now = fs::file_time_type::clock::now();
    for (int age = 1; age <= 20; ++age) {
        const fs::path old = folder / ("fast-paths-0000-" + std::to_string(age));
        test::WriteBytes(old.string(), {'1', '1', '1', '1', '\n'});
        fs::last_write_time(old, now - std::chrono::hours(age));
    }
    test::WriteBytes((folder / "tmpload.png").string(), {1});
    fs::last_write_time(folder / "tmpload.png", now - std::chrono::hours(100));
    SetLibraryReleaseForTesting("");
    EXPECT_FALSE(FastPathAllowed(kept));
    {
        // The check runs whole in a command being stopped: the stop is no
        // disagreement to keep.
        const TWatchedWork watched;
        RequestCancel();
        EXPECT_TRUE(FastPathAllowed(checked));
    }
    EXPECT_FALSE(FastPathAllowed(FastPath::AlphaPass));
    verdicts[static_cast<int>(checked)] = '1';
    EXPECT_EQ(test::ReadBytes(file), verdicts);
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
