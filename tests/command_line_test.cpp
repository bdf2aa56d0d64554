// The command line, run as a build script runs it: the real program in a
// child process, without a display, checked against the window's own
// output and against independent readers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "icondef/IconDraw.h"
#include "support/IconCheck.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

using test::Pixvane;
using test::Result;

struct CommandLineTest : test::WindowFixture {
    // The icon the window saves for this picture with these slots ticked.
    std::vector<std::uint8_t> WindowIcon(const std::string& picture, const std::set<std::pair<int, int>>& ticked) {
        LoadSource(picture);
        form->Run([this] { form->BitBtnCreateClick(); });
        for (int r = 1; r <= IconRows; ++r)
            for (int c = 1; c <= SlotColumns; ++c) form->SlotCheckBox(r, c)->setChecked(ticked.count({r, c}) > 0);
        const std::string file = dir.File("window.ico");
        ui->answers.push_back(file);
        form->Run([this] { form->ButtonSaveIconClick(); });
        EXPECT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
        return test::ReadBytes(file);
    }
};

std::set<std::pair<int, int>> AllSlots() {
    std::set<std::pair<int, int>> all;
    for (int r = 1; r <= IconRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c) all.insert({r, c});
    return all;
}

TEST_F(CommandLineTest, IconIsByteForByteTheWindowsIcon) {
    struct Case {
        std::string picture;
        std::vector<std::string> options;
        std::set<std::pair<int, int>> ticked;
    } cases[] = {
        {test::MakeLogo(dir.File("logo.png"), 96), {}, AllSlots()},
        {test::MakePhoto(dir.File("photo.jpg"), 120, 80), {}, AllSlots()},
        // Subsets keep the window's order, whatever order they are asked in.
        {dir.File("logo.png"), {"--depths", "8,32", "--sizes", "16,48"}, {{1, 1}, {1, 4}, {3, 1}, {3, 4}}},
        {dir.File("photo.jpg"), {"--sizes", "24"}, {{1, 3}, {2, 3}, {3, 3}, {4, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture + " " + (c.options.empty() ? "" : c.options.back()));
        const std::string output = dir.File("cli.ico");
        std::vector<std::string> arguments{"icon", c.picture, "-o", output};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Result run = Pixvane(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(test::ReadBytes(output), WindowIcon(c.picture, c.ticked));
    }
}

// A 256-pixel entry stored as PNG reads back as the library's rendition,
// in the project's reader, ImageMagick and Pillow alike.
TEST_F(CommandLineTest, PngEntriesReadAsTheLibrarysRendition) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 300);
    const std::string output = dir.File("big.ico");
    const Result run = Pixvane({"icon", logo, "-o", output, "--depths", "32", "--sizes", "48", "--png", "256,64"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The library's own rendition of the same work file.
    LoadSource(logo);
    const std::string expected = dir.File("expected.png");
    ASSERT_EQ(test::RunConvert("'" + Work("tmpload.png") + "' -matte -resize 256x256! '" + expected + "'"), 0);
    const auto want = test::MagickRgba(expected);
    ASSERT_EQ(want.size(), 256u * 256 * 4);

    const TIconFileHeader header = test::ReadIcon(output);
    ASSERT_EQ(header.idCount, 3);
    const TIconEntry& entry = *header.Entries[1];
    EXPECT_EQ(entry.bWidth, 0);
    EXPECT_EQ(entry.bHeight, 0);
    EXPECT_EQ(entry.wBitCount, 32);
    EXPECT_EQ(entry.wPlanes, 1);
    EXPECT_EQ(header.Entries[2]->bWidth, 64);
    const TDrawnImage drawn = DrawIconImage(*header.Images[1]);
    EXPECT_TRUE(drawn.png);
    EXPECT_EQ(drawn.rgba, want);
    EXPECT_EQ(test::MagickRgba(output + "[1]"), want) << "ImageMagick";
    const fs::path pillow = dir.Path() / "pillow";
    fs::create_directory(pillow);
    test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/pillow_dump.py' '" + output + "' '" + pillow.string() + "'");
    EXPECT_EQ(test::ReadBytes((pillow / (std::to_string(entry.dwImageOffset) + ".rgba")).string()), want) << "Pillow";
    const std::string icotool = dir.File("icotool.png");
    test::Capture("icotool -x -i 2 -o '" + icotool + "' '" + output + "' 2>/dev/null");
    EXPECT_EQ(test::MagickRgba(icotool), want) << "icotool";
    // gdk-pixbuf (2.42) reads no PNG image of an icon at all ("Compressed
    // icons are not supported"), whoever wrote it: nothing to compare.

}

TEST_F(CommandLineTest, ConvertWritesWhatTheWindowExports) {
    const std::string logo = test::MakeLogo(dir.File("logo [1].png"), 40);
    const Result run = Pixvane({"convert", logo, dir.File("cli.gif")});
    ASSERT_EQ(run.status, 0) << run.err;
    LoadSource(logo);
    ui->answers.push_back(dir.File("window.gif"));
    form->Run([this] { form->ButtonSaveClick(); });
    EXPECT_EQ(test::MagickRgba(dir.File("cli.gif")), test::MagickRgba(dir.File("window.gif")));
}

TEST_F(CommandLineTest, FailuresAndUsageHaveTheirStatusAndOneLine) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 24);
    const std::string missing = dir.File("missing.png");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;
    } cases[] = {
        {{"icon", missing, "-o", dir.File("x.ico")}, 1,
         "pixvane: Cannot open file \"" + missing + "\". No such file or directory"},
        {{"icon", logo, "-o", dir.File("no-folder/x.ico")}, 1,
         "pixvane: Cannot create file \"" + dir.File("no-folder/x.ico") + "\". No such file or directory"},
        {{"convert", logo, dir.File("x.wmf")}, 1, "pixvane: " + dir.File("x.wmf") + ": ImageMagick cannot write WMF files"},
        {{"inspect", logo}, 1, "pixvane: " + logo + ": Stream read error"},
        {{"icon", logo}, 2, "pixvane: icon needs -o OUTPUT.ico"},
        {{"icon", logo, "-o", dir.File("x.ico"), "--depths", "16"}, 2, "pixvane: --depths: 16 is not allowed"},
        {{"icon", logo, "-o", dir.File("x.ico"), "--png", "48"}, 2, "pixvane: --png: 48 is not allowed"},
        {{"--frobnicate"}, 2, "pixvane: Unknown option 'frobnicate'."},
        {{"inspect", logo, "--png", "256"}, 2, "pixvane: -png does not go with inspect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const Result run = Pixvane(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstLine);
        if (c.status == 1) {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        if (c.status == 2) {
            EXPECT_NE(run.err.find("Usage: pixvane"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(dir.File("x.ico")));
    const Result version = Pixvane({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pixvane 0.2.0.0\n");
}

TEST_F(CommandLineTest, InspectListsValidIconsAndRefusesMalformedOnes) {
    const auto root = test::TestData("ico");
    PIXVANE_REQUIRE_TESTDATA(root);
    // Entries listed, or the reader's message; three inconsistent files
    // that other readers accept are read too.
    std::map<std::string, std::string> malformed = test::MalformedIconReaderErrors();
    malformed["invalid.1.ico"] = "image 0: compressed bitmap images are not drawn";
    malformed["oom-0d0085eb7f66ea55d9119206235cd29e089b9140.ico"] =
        "image 0: Invalid PNG picture: the file ends before the picture does";
    for (const auto& folder : {"valid", "malformed"}) {
        for (const auto& file : fs::directory_iterator(root / folder)) {
            const std::string name = file.path().filename().string();
            SCOPED_TRACE(name);
            const Result run = Pixvane({"inspect", file.path().string()});
            const std::string error = folder == std::string("valid") ? "" : malformed.at(name);
            if (error.empty()) {
                ASSERT_EQ(run.status, 0) << run.err;
                const TIconFileHeader header = test::ReadIcon(file.path().string());
                EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), header.idCount);
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, "pixvane: " + file.path().string() + ": " + error + "\n");
            }
        }
    }
    const Result pillow = Pixvane({"inspect", (root / "valid" / "pillow.ico").string(), "--sheet", dir.File("sheet.png")});
    EXPECT_EQ(pillow.out.substr(0, pillow.out.find('\n')), "0: 256x256, 32 bits, 0 colours, 84676 bytes, PNG, transparent pixels");
    EXPECT_NE(test::Capture("identify -format %m '" + dir.File("sheet.png") + "'"), "");
}

// The sheet draws each image as Windows does: a 24-bit image's masked
// pixels show the screen, a 32-bit image blends.
TEST_F(CommandLineTest, TheProofSheetDrawsLikeWindows) {
    TIconObject image;
    TIconEntry entry;
    entry.SetFormat(4, 2);  // 16 x 16, 24 bits
    image.InitFromEntry(entry);
    image.AndBits[0] = 0x80;          // bottom-left pixel transparent
    image.XorBits[3] = 200;           // its neighbour blue-ish
    const TDrawnImage drawn = DrawIconImage(image);
    EXPECT_FALSE(drawn.blend);
    EXPECT_TRUE(drawn.transparent);
    EXPECT_EQ(drawn.Over(0, 15, {10, 20, 30}), (Rgb{10, 20, 30}));
    EXPECT_EQ(drawn.Over(1, 15, {10, 20, 30}), (Rgb{0, 0, 200}));
    EXPECT_EQ(drawn.Over(5, 5, {10, 20, 30}), (Rgb{0, 0, 0}));
}

TEST_F(CommandLineTest, RunsSideBySideWithTheSameBytes) {
    std::vector<std::string> pictures;
    for (int i = 0; i < 8; ++i)
        pictures.push_back(i % 2 ? test::MakeLogo(dir.File("p" + std::to_string(i) + ".png"), 40 + 9 * i)
                                 : test::MakePhoto(dir.File("p" + std::to_string(i) + ".jpg"), 50 + 7 * i, 40));
    std::vector<std::vector<std::uint8_t>> alone;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(Pixvane({"icon", pictures[i], "-o", dir.File("alone.ico")}).status, 0);
        alone.push_back(test::ReadBytes(dir.File("alone.ico")));
    }
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(Pixvane({"icon", pictures[i], "-o", dir.File("side" + std::to_string(i) + ".ico")}).status);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (std::size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(test::ReadBytes(dir.File("side" + std::to_string(i) + ".ico")), alone[i]) << pictures[i];
}

}  // namespace
}  // namespace pixvane
