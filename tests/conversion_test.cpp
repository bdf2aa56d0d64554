// The conversion service on the real library: the argument lists of the
// commands as they stand, content-recognised inputs, and clear failures.
#include <gtest/gtest.h>

#include "magick/MagickApi.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "conversion/ImageMagickObject_TLB.h"
#include "core/Progress.h"
#include "magick/MagickLibrary.h"
#include "render/Recipe.h"
#include "render/Renditions.h"
#include "io/Export.h"
#include "io/WritableFormats.h"
#include "magick/WriterTrial.h"
#include "picture/Picture.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

struct ConversionTest : ::testing::Test {
    test::TempDir dir;
    TMagickImage magick;

    std::string ConvertError(const TArgumentList& arguments) {
        try {
            magick.Convert(arguments);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }
};

TEST(LibraryArguments, GiveALoneDitherTheDefaultMethod) {
    const std::string method = TMagickImage::LibraryArguments({"a", "-dither", "b"})[2];
    EXPECT_NE(method, "b");
    EXPECT_EQ(TMagickImage::LibraryArguments({"in", "-colors", "16", "-dither", "-resize", "8x8!", "out"}),
              (TArgumentList{"in", "-colors", "16", "-dither", method, "-resize", "8x8!", "out"}));
    EXPECT_EQ(TMagickImage::LibraryArguments({"in", "-dither", "None", "out"}),
              (TArgumentList{"in", "-dither", "None", "out"}));
    EXPECT_EQ(TMagickImage::LibraryArguments({"in", "+matte", "out"}), (TArgumentList{"in", "+matte", "out"}));
}

// A big block of pixels given back to the library is kept for the next
// request of its length, which gets it cleared as fresh memory is; a longer
// request gets a block of its own.
TEST(PixelMemory, AKeptBlockComesBackClearedAndOnlyAtItsLength) {
    EnsureMagickLibrary();
    constexpr std::size_t size = std::size_t(24) << 20;
    auto* first = static_cast<unsigned char*>(AcquireAlignedMemory(1, size));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xab, size);
    RelinquishAlignedMemory(first);
    auto* again = static_cast<unsigned char*>(AcquireAlignedMemory(1, size));
    ASSERT_EQ(again, first) << "the block was not kept";
    EXPECT_EQ(std::count(again, again + size, 0), std::ptrdiff_t(size));
    std::memset(again, 0xcd, size);
    RelinquishAlignedMemory(again);
    auto* longer = static_cast<unsigned char*>(AcquireAlignedMemory(1, 2 * size));
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(std::count(longer, longer + 2 * size, 0), std::ptrdiff_t(2 * size));
    std::memset(longer, 1, 2 * size);
    RelinquishAlignedMemory(longer);
}

// Which loads write their work file unpacked, from the header of the
// picture read: its pixels' bytes against the cap.
TEST(WorthStoringUnpacked, ReadsPngAndJpegHeaders) {
    using Bytes = std::vector<std::uint8_t>;
    auto be = [](Bytes& b, std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto png = [&](std::uint32_t w, std::uint32_t h, int depth, int type) {
        Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
        be(b, w, 4), be(b, h, 4), b.push_back(std::uint8_t(depth)), b.push_back(std::uint8_t(type));
        b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0});
        return b;
    };
    auto segment = [&](Bytes& b, std::uint8_t marker, std::size_t length) {
        b.push_back(0xff), b.push_back(marker), be(b, std::uint32_t(length), 2);
        b.insert(b.end(), length - 2, 0xc0);  // bytes that look like a frame marker
    };
    auto jpeg = [&](std::uint32_t w, std::uint32_t h, int components, std::size_t app1, std::uint8_t frame = 0xc0) {
        Bytes b{0xff, 0xd8};
        if (app1) segment(b, 0xe1, app1);
        segment(b, 0xc4, 40);                // a Huffman table: not a frame
        b.insert(b.end(), {0xff, 0xff});      // fill bytes
        b.insert(b.end(), {0xff, frame, 0, 17, 8});
        be(b, h, 2), be(b, w, 2), b.push_back(std::uint8_t(components));
        b.insert(b.end(), 9, 0);
        return b;
    };
    Bytes sosFirst{0xff, 0xd8, 0xff, 0xda, 0, 12};
    sosFirst.resize(64, 0);
    Bytes cut = jpeg(4000, 3000, 3, 60000);
    cut.resize(60000);
    Bytes shortPng = png(4000, 3000, 8, 2);
    shortPng.resize(20);
    const struct Case {
        const char* what;
        Bytes head;
        bool unpacked;
    } cases[] = {
        {"RGB PNG", png(4000, 3000, 8, 2), true},
        {"16-bit RGBA PNG at the cap", png(8192, 8192, 16, 6), true},
        {"16-bit RGBA PNG beyond the cap", png(8192, 8193, 16, 6), false},
        {"1-bit PNG beyond the cap, a byte a pixel", png(23200, 23200, 1, 0), false},
        {"RGB JPEG", jpeg(4000, 3000, 3, 0), true},
        {"progressive JPEG after 60 KB of EXIF", jpeg(4000, 3000, 3, 60000, 0xc2), true},
        {"grey JPEG beyond the cap", jpeg(30000, 20000, 1, 0), false},
        {"JPEG whose frame is past the head", cut, false},
        {"JPEG with image data before a frame", sosFirst, false},
        {"GIF", Bytes{'G', 'I', 'F', '8', '9', 'a', 0x10, 0, 0x10, 0}, false},
        {"PNG header cut short", shortPng, false},
        {"nothing", Bytes{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(WorthStoringUnpacked(c.head), c.unpacked) << c.what;
}

// Only a list spelled exactly as a recipe's is planned (its work shared
// with others); any other spelling runs through the library as it stands.
TEST(RecipeOf, KnowsOnlyTheRecipesOwnSpelling) {
    for (const ConversionKind kind : {kindAlpha, kindNoAlpha, kind256, kind16, kindMask}) {
        const TRecipe recipe{kind, 48, 32};
        EXPECT_EQ(RecipeOf(RecipeArguments(recipe, "in.png", "out.png")), recipe) << int(kind);
    }
    const TArgumentList notRecipes[] = {
        {"in", "-matte", "-resize", "048x48!", "out"},
        {"in", "-matte", "-resize", "48x48", "out"},
        {"in", "-matte", "-resize", "48x48!+1", "out"},
        {"in", "-matte", "-resize", "0x48!", "out"},
        {"in", "-matte", "-resize", "99999x48!", "out"},
        {"in", "-matte", "-resize", "48x48!", "-threshold", "65534", "out"},
        {"in", "-fx", "A", "-negate", "+matte", "-resize", "48x48!", "out"},
        {"in", "-colors", "255", "-dither", "-resize", "48x48!", "out"},
        {"in", "-colors", "256", "-dither", "None", "-resize", "48x48!", "out"},
        {"in", "-resize", "48x48!", "out"},
        {"in", "-matte", "-resize", "48x48!"},
    };
    for (const auto& list : notRecipes) EXPECT_FALSE(RecipeOf(list)) << list[list.size() - 2];
}

TEST_F(ConversionTest, RunsEveryRecipeAsItStands) {
    const std::string in = test::MakeLogo(dir.File("tmp.png"), 64);
    for (int row = 1; row <= SlotRows; ++row) {
        for (int column = 1; column <= SlotColumns; ++column) {
            const int size = IconSizes[column];
            const std::string out = dir.File(RenditionFileName(size, IconKinds[row]));
            const TArgumentList list = RecipeArguments({IconKinds[row], size, size}, in, out);
            ASSERT_NO_THROW(magick.Convert(list)) << list[1];
            TPicture picture;
            picture.LoadFromFile(out);
            EXPECT_EQ(picture.Graphic()->Width(), size);
            EXPECT_EQ(picture.Graphic()->Height(), size);
        }
    }
}

TEST_F(ConversionTest, RecognisesTheInputByItsContent) {
    const std::string bmp = dir.File("picture.bmp");
    ASSERT_EQ(test::RunConvert("-size 20x10 gradient:red-blue '" + bmp + "'"), 0);
    const std::string disguised = dir.File("tmp.png");
    test::WriteBytes(disguised, test::ReadBytes(bmp));
    magick.Convert({disguised, "-resize", "8x8!", dir.File("out.png")});
    TPicture picture;
    picture.LoadFromFile(dir.File("out.png"));
    EXPECT_EQ(picture.Graphic()->Width(), 8);
}

TEST_F(ConversionTest, WritesTheFormatTheExtensionNames) {
    const std::string in = test::MakeLogo(dir.File("in.png"), 24);
    for (const char* ext : {"bmp", "jpg", "gif", "tif", "ico", "xpm"}) {
        const std::string out = dir.File(std::string("out.") + ext);
        magick.Convert({in, out});
        const std::string format = test::Capture("identify -format '%m %w %h' '" + out + "' 2>&1");
        EXPECT_NE(format.find(" 24 24"), std::string::npos) << ext << ": " << format;
    }
}

// Each says in plain words what is wrong with which file, by the kind of
// the library's failure, not in the library's words.
TEST_F(ConversionTest, BadInputsFailSayingWhatIsWrong) {
    const std::string jpeg = dir.File("photo.jpg");
    ASSERT_EQ(test::RunConvert("-seed 1 -size 64x64 plasma: '" + jpeg + "'"), 0);
    const auto jpegBytes = test::ReadBytes(jpeg);
    test::WriteBytes(dir.File("cut.jpg"), std::vector<std::uint8_t>(jpegBytes.begin(), jpegBytes.begin() + 600));
    const auto pngBytes = test::ReadBytes(test::MakeLogo(dir.File("logo.png"), 32));
    test::WriteBytes(dir.File("cut.png"), std::vector<std::uint8_t>(pngBytes.begin(), pngBytes.begin() + 100));
    test::WriteBytes(dir.File("empty.png"), {});
    const std::string text = "this is not a picture\n";
    test::WriteBytes(dir.File("foreign.png"), std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::string ps = "%!PS\nnewpath 0 0 moveto 10 10 lineto stroke showpage\n";
    test::WriteBytes(dir.File("drawing.ps"), std::vector<std::uint8_t>(ps.begin(), ps.end()));

    struct Case {
        const char* input;
        const char* messagePart;
        const char* orElse = nullptr;  // what another system may say as well
    } cases[] = {
        {"missing.png", "No such file or directory"},
        {"empty.png", "empty.png"},
        // Version 6's PNG reader says nothing of a file cut short, version 7's that it is.
        {"cut.png", "cut.png\": ImageMagick finds no picture in it", "cut.png\": the file is damaged, cut short"},
        {"cut.jpg", "cut.jpg\": the file is damaged, cut short, or not a picture"},
        {"foreign.png", "foreign.png\": "},
        // Debian 12's policy refuses PostScript; Debian 13's leaves it to
        // Ghostscript, which the set-up does not install.
        {"drawing.ps", "security policy", "drawing.ps\": ImageMagick reads this format with the program \"gs\""},
    };
    for (const Case& c : cases) {
        const std::string out = dir.File(std::string(c.input) + ".out.png");
        const std::string message = ConvertError({dir.File(c.input), out});
        EXPECT_FALSE(message.empty()) << c.input << " was converted";
        EXPECT_TRUE(message.find(c.messagePart) != std::string::npos ||
                    (c.orElse && message.find(c.orElse) != std::string::npos))
            << c.input << ": " << message;
    }
}

TEST_F(ConversionTest, AnUnwritableOutputFails) {
    const std::string in = test::MakeLogo(dir.File("in.png"), 16);
    EXPECT_NE(ConvertError({in, dir.File("no/such/folder/out.png")}), "");
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

bool LeftoversIn(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".pixvane-") != std::string::npos) return true;
    return false;
}

TEST_F(ConversionTest, AnnouncedWorkGivesWayToOtherCalls) {
    const std::string input = test::MakeLogo(dir.File("tmp.png"), 200);
    const auto lists = GridArguments(input, dir.Path().string() + "/");
    {
        TMagickImage service;
        service.Expect(lists);
        service.Convert(lists[0]);
        EXPECT_TRUE(std::filesystem::exists(lists[0].back()));
        // A list that was not announced drops the rest of the work.
        service.Convert({input, "-resize", "10x10!", dir.File("other.png")});
        EXPECT_TRUE(std::filesystem::exists(dir.File("other.png")));
        EXPECT_FALSE(std::filesystem::exists(lists[1].back()));
        // Announced again and then left: nothing stays behind.
        service.Expect(lists);
    }
    EXPECT_FALSE(LeftoversIn(dir.Path()));
}

// A picture decoded ahead serves the lists on a file declared its copy,
// unchanged since; other bytes, a copy changed after it was declared, or a
// failed decode leave the plan to decode on its own, with the same outputs
// and messages as without it. Nothing reads the files to find them equal:
// a declared copy is taken at its word, and an undeclared one is not
// served.
TEST_F(ConversionTest, APictureDecodedAheadServesOnlyADeclaredCopy) {
    const std::string folder = dir.Path().string() + "/";
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 120);
    const std::string other = test::MakeLogo(dir.File("other.png"), 90);
    const std::string broken = dir.File("broken.png");
    const auto bytes = test::ReadBytes(logo);
    test::WriteBytes(broken, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 200));
    const std::string input = dir.File("tmp.png");
    struct Case {
        const char* name;
        std::string expected;  // the picture whose outputs the lists give
        std::string ahead;     // decoded ahead
        std::string declared;  // the input's bytes when it is declared a copy ("": not declared)
        std::string after;     // the input's bytes after that ("": as declared)
    } cases[] = {{"a declared copy", logo, logo, logo, ""},
                 {"the same bytes, not declared", logo, logo, "", ""},
                 {"other bytes", other, logo, "", ""},
                 {"a copy changed after it was declared", other, logo, logo, other},
                 {"a declared copy taken at its word", logo, logo, other, ""},
                 {"failed ahead", logo, broken, logo, ""},
                 {"fails in both", broken, broken, broken, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the lists give without anything announced or decoded ahead.
        std::filesystem::copy_file(c.expected, input, std::filesystem::copy_options::overwrite_existing);
        const auto lists = GridArguments(input, folder);
        std::vector<std::string> expected;
        TMagickImage plain(false, folder);
        for (const auto& list : lists) {
            std::string error;
            try {
                plain.Convert(list);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            if (!error.empty()) {
                expected.push_back(error);
                continue;
            }
            const auto written = test::ReadBytes(list.back());
            expected.emplace_back(written.begin(), written.end());
            std::filesystem::remove(list.back());
        }
        TMagickImage service(true, folder);
        const std::string ahead = dir.File("tmpload.png");
        std::filesystem::copy_file(c.ahead, ahead, std::filesystem::copy_options::overwrite_existing);
        service.Prefetch(ahead);
        if (!c.declared.empty()) {
            std::filesystem::copy_file(c.declared, input, std::filesystem::copy_options::overwrite_existing);
            service.Copied(ahead, input);
        }
        if (!c.after.empty()) std::filesystem::copy_file(c.after, input, std::filesystem::copy_options::overwrite_existing);
        service.Expect(lists);
        for (std::size_t i = 0; i < lists.size(); ++i) {
            std::string got;
            try {
                service.Convert(lists[i]);
                const auto written = test::ReadBytes(lists[i].back());
                got.assign(written.begin(), written.end());
            } catch (const std::runtime_error& error) {
                got = error.what();
            }
            EXPECT_EQ(got, expected[i]) << lists[i].back();
        }
    }
}

TEST_F(ConversionTest, AnnouncedWorkReportsFailuresWhenItsListComes) {
    const std::string input = dir.File("tmp.png");
    test::WriteBytes(input, {1, 2, 3, 4, 5});
    const auto lists = GridArguments(input, dir.Path().string() + "/");
    TMagickImage service;
    service.Expect(lists);
    try {
        service.Convert(lists[0]);
        FAIL() << "a broken input was converted";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.find("mpr:"), std::string::npos) << message;
        EXPECT_EQ(message.find(".pixvane-"), std::string::npos) << message;
    }
    EXPECT_FALSE(std::filesystem::exists(lists[0].back()));
    EXPECT_FALSE(LeftoversIn(dir.Path()));
}


// Watched work stops inside a long library step when asked to: the read
// of a big picture ends part-way with TCancelled, its output unwritten, and
// the next watched run goes whole.
TEST_F(ConversionTest, AStopEndsALibraryStepPartWay) {
    const std::string input = test::MakePhoto(dir.File("photo.png"), 2400, 1600);
    const std::string output = dir.File("half.png");
    {
        const TWatchedWork watched;
        std::atomic<bool> ending{false};
        double reachedAtStop = 0;
        std::thread stopper([&] {
            while (!ending && ProgressNow().step < 0.05) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reachedAtStop = ProgressNow().step;
            RequestCancel();
        });
        bool cancelled = false;
        try {
            magick.Convert({input, "-resize", "50%", output});
        } catch (const TCancelled&) {
            cancelled = true;
        }
        ending = true;
        stopper.join();
        EXPECT_TRUE(cancelled) << "the step ran to its end";
        EXPECT_GT(reachedAtStop, 0.0) << "the library reported no progress";
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_FALSE(LeftoversIn(dir.Path()));
    }
    const TWatchedWork again;
    magick.Convert({input, "-resize", "50%", output});
    EXPECT_TRUE(std::filesystem::exists(output));
}

// An export waits for another's hold on the record of exports (a run
// stopped with Ctrl+Z holds it for ever): the wait says what it waits for,
// and a stop ends it with nothing written.
TEST_F(ConversionTest, AWaitForAnotherExportSaysSoAndGivesWayToAStop) {
    const std::string state = dir.File("state");
    std::filesystem::create_directories(state + "/pixvane");
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    const int held = ::open((state + "/pixvane/exports.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 32), mpc = dir.File("out/p.mpc");
    std::filesystem::create_directories(dir.File("out"));
    std::string waiting;
    bool cancelled = false;
    {
        const TWatchedWork watched;
        std::atomic<bool> ending{false};
        std::thread stopper([&] {
            while (!ending && ProgressNow().what.rfind("Waiting for", 0) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            waiting = ProgressNow().what;
            RequestCancel();
        });
        try {
            ExportPicture(magick, logo, mpc);
        } catch (const TCancelled&) {
            cancelled = true;
        }
        ending = true;
        stopper.join();
    }
    ::close(held);
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(waiting, "Waiting for the record of this user's exports (another export is writing it)");
    EXPECT_FALSE(std::filesystem::exists(mpc));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out/p.cache")));
}

// A writer that would take the process down is tried in a child first: this
// library's MAT writer cannot be linked (the format table also lists MAT
// as read only, and an export to it is refused for that); PNG and BMP
// write.
TEST(WriterCheck, AWriterThatCrashesIsFoundInAChild) {
    EXPECT_EQ(WriterFailure("PNG"), "");
    EXPECT_EQ(WriterFailure("BMP"), "");
    // ImageMagick's own convert dies the same way where the writer is broken.
    test::TempDir dir;
    const bool broken = test::RunConvert("-size 2x1 xc:white '" + dir.File("x.mat") + "' 2>/dev/null") != 0;
    EXPECT_EQ(WriterFailure("MAT"), broken ? "it needs a part of the library this build lacks" : "");
    try {
        RequireWorkingWriter("picture.mat");
        ADD_FAILURE() << "MAT was let through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ImageMagick cannot write MAT files");
    }
    EXPECT_NO_THROW(RequireWorkingWriter("picture.png"));
}

}  // namespace
}  // namespace pixvane
