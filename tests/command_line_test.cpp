// The command line, run as a build script runs it: the real program in a
// child process, without a display, checked against the window's own
// output and against independent readers.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <regex>
#include <thread>

#include <QColor>

#include "cli/Colours.h"
#include "formats/IccProfiles.h"
#include "formats/IconDraw.h"
#include "formats/SvgDrawing.h"
#include "support/IconCheck.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

using test::Pixvane;
using test::Result;

struct CommandLineTest : test::WindowFixture {
    // The icon the window saves for this picture with these slots ticked.
    // With `modern`, the modern row ticked too.
    std::vector<std::uint8_t> WindowIcon(const std::string& picture, const std::set<std::pair<int, int>>& ticked,
                                         bool modern = false) {
        LoadSource(picture);
        form->Run([this] { form->BitBtnCreateClick(); });
        for (int r = 1; r <= IconRows; ++r)
            for (int c = 1; c <= SlotColumns; ++c) form->SlotCheckBox(r, c)->setChecked(ticked.count({r, c}) > 0);
        for (int size : ModernSizes) form->ModernCheckBox(size)->setChecked(modern);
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
        bool modern = false;
    } cases[] = {
        {test::MakeLogo(dir.File("logo.png"), 96), {}, AllSlots()},
        {test::MakePhoto(dir.File("photo.jpg"), 120, 80), {}, AllSlots()},
        // Subsets keep the window's order, whatever order they are asked in.
        {dir.File("logo.png"), {"--depths", "8,32", "--sizes", "16,48"}, {{1, 1}, {1, 4}, {3, 1}, {3, 4}}},
        {dir.File("photo.jpg"), {"--sizes", "24"}, {{1, 3}, {2, 3}, {3, 3}, {4, 3}}},
        // The modern row with the 32-bit row is --modern.
        {dir.File("logo.png"), {"--modern"}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}, true},
        {dir.File("photo.jpg"), {"--modern"}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture + " " + (c.options.empty() ? "" : c.options.back()));
        const std::string output = dir.File("cli.ico");
        std::vector<std::string> arguments{"icon", c.picture, "-o", output};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Result run = Pixvane(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(test::ReadBytes(output), WindowIcon(c.picture, c.ticked, c.modern));
    }
}

// The library's rendition of the picture in 32 bits at n pixels: its
// imported work file through "-matte -resize nxn!".
std::vector<std::uint8_t> LibraryRendition(const std::string& imported, int n, const std::string& folder) {
    const std::string out = folder + "/expected-" + std::to_string(n) + ".png";
    EXPECT_EQ(test::RunConvert("'" + imported + "' -matte -resize " + std::to_string(n) + "x" + std::to_string(n) + "! '" +
                               out + "'"),
              0);
    return test::MagickRgba(out);
}

// Every form of icon the command line writes, read back by the program's
// own reader, ImageMagick, Pillow, icotool and gdk-pixbuf (GNOME's): each
// entry shows the same pixels in each, and each 32-bit entry is the
// library's rendition of its picture at its size. PNG images come first,
// where gdk-pixbuf needs them.
TEST_F(CommandLineTest, EveryIconFormReadsBackInEveryReader) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 300);
    const std::string art = test::MakeLogo(dir.File("art.png"), 20);
    ASSERT_EQ(Pixvane({"convert", logo, dir.File("logo-imported.png")}).status, 0);
    ASSERT_EQ(Pixvane({"convert", art, dir.File("art-imported.png")}).status, 0);
    const std::string binary = PIXVANE_BINARY;
    struct Entry {
        int size;
        bool png;
        int bits = 32;
    };
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<Entry> entries;
        std::size_t gdkShows;                // the entry gdk-pixbuf draws
        std::map<int, std::string> sources;  // size -> imported picture, else the logo
    } cases[] = {
        {"png", {"--depths", "32", "--sizes", "48,16", "--png", "64,256"}, {{256, true}, {64, true}, {48, false}, {16, false}},
         2, {}},
        {"modern", {"--modern"},
         {{256, true}, {96, false}, {64, false}, {48, false}, {40, false}, {32, false}, {24, false}, {20, false}, {16, false}},
         1, {}},
        {"source", {"--depths", "32", "--sizes", "20,32", "--source", "20=" + art}, {{32, false}, {20, false}}, 0,
         {{20, dir.File("art-imported.png")}}},
        {"pipes", {"--depths", "32", "--sizes", "32", "--png", "128"}, {{128, true}, {32, false}}, 1, {}},
        // The window's file with the 256 box ticked: GNOME's reader
        // shows its 48-pixel 256-colour image.
        {"window", {"--png", "256"}, [] {
             std::vector<Entry> all{{256, true}};
             for (int bits : {32, 24, 8, 4})
                 for (int size : {48, 32, 24, 16}) all.push_back({size, false, bits});
             return all;
         }(),
         9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.File(c.name + ".ico");
        if (c.name == "pipes") {
            std::string command = "'" + binary + "' icon - -o -";
            for (const auto& o : c.options) command += " '" + o + "'";
            test::Capture(command + " < '" + logo + "' > '" + output + "'");
        } else {
            std::vector<std::string> arguments{"icon", logo, "-o", output};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            const Result run = Pixvane(arguments);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        const TIconFileHeader header = test::ReadIcon(output);
        ASSERT_EQ(header.idCount, c.entries.size());
        const fs::path pillow = dir.Path() / ("pillow-" + c.name);
        fs::create_directory(pillow);
        test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/pillow_dump.py' '" + output + "' '" +
                      pillow.string() + "'");
        fs::create_directory(dir.Path() / ("icotool-" + c.name));
        test::Capture("icotool -x -o '" + (dir.Path() / ("icotool-" + c.name)).string() + "' '" + output + "' 2>&1");
        std::vector<std::vector<std::uint8_t>> drawnEntries;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const auto [size, png, bits] = c.entries[i];
            SCOPED_TRACE("entry " + std::to_string(i));
            const TDrawnImage drawn = DrawIconImage(*header.Images[i]);
            ASSERT_EQ(drawn.width, size);
            EXPECT_EQ(drawn.png, png);
            EXPECT_EQ(drawn.bits, bits);
            const std::vector<std::uint8_t> rgba = drawn.Rgba();
            const std::string picture =
                c.sources.count(size) ? c.sources.at(size) : dir.File("logo-imported.png");
            if (bits == 32) {
                EXPECT_EQ(rgba, LibraryRendition(picture, size, dir.Path().string())) << "the library's rendition";
            }
            EXPECT_EQ(test::MagickRgba(output + "[" + std::to_string(i) + "]"), rgba) << "ImageMagick";
            EXPECT_EQ(test::ReadBytes((pillow / (std::to_string(header.Entries[i]->dwImageOffset) + ".rgba")).string()),
                      rgba)
                << "Pillow";
            // icotool 0.32 picks the wrong bytes for "-x -i N" after a PNG
            // image (ImageMagick's own icons too), so all are extracted.
            const std::string icotool = (dir.Path() / ("icotool-" + c.name) / (c.name + "_" + std::to_string(i + 1) + "_" +
                                         std::to_string(size) + "x" + std::to_string(size) + "x" +
                                         std::to_string(bits) + ".png")).string();
            EXPECT_EQ(test::MagickRgba(icotool), rgba) << "icotool";
            drawnEntries.push_back(rgba);
        }
        const std::string gdk = dir.File("gdk.rgba");
        const std::string shown = test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/gdk_pixbuf_dump.py' '" +
                                                output + "' '" + gdk + "' 2>&1");
        const int side = c.entries[c.gdkShows].size;
        EXPECT_EQ(shown, std::to_string(side) + " " + std::to_string(side) + "\n") << "gdk-pixbuf";
        EXPECT_EQ(test::ReadBytes(gdk), drawnEntries[c.gdkShows]) << "gdk-pixbuf";
    }
}

// `set` writes every platform's icons from one reading of the picture: the
// .ico and .icns files as `icon` writes them, Apple's iconset names, the
// freedesktop tree, the web's files; each PNG read alike by ImageMagick and
// gdk-pixbuf. Files in the way are refused, all before anything is
// written, unless --force; sizes over twice the picture's are left out and
// named.
TEST_F(CommandLineTest, SetWritesEveryPlatformsIcons) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 600);
    const std::string folder = dir.File("icons");
    const Result run = Pixvane({"set", logo, "-o", folder, "--name", "app"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::map<std::string, int> pngs{{"icon-192.png", 192},          {"icon-512.png", 512},
                                    {"icon-192-maskable.png", 192}, {"icon-512-maskable.png", 512},
                                    {"apple-touch-icon.png", 180}};
    const std::pair<const char*, int> iconset[] = {
        {"icon_16x16.png", 16},    {"icon_16x16@2x.png", 32},   {"icon_32x32.png", 32},    {"icon_32x32@2x.png", 64},
        {"icon_128x128.png", 128}, {"icon_128x128@2x.png", 256}, {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512},
        {"icon_512x512.png", 512}, {"icon_512x512@2x.png", 1024}};
    for (const auto& [name, size] : iconset) pngs[std::string("app.iconset/") + name] = size;
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        pngs["hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/app.png"] = n;
    std::set<std::string> expected{"app.ico", "app.icns", "favicon.ico", "site.webmanifest", "head.html"};
    for (const auto& [name, size] : pngs) expected.insert(name);
    std::set<std::string> listed;
    for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        listed.insert(fs::relative(run.out.substr(at, end - at), folder).string());
    EXPECT_EQ(listed, expected);
    for (const auto& [name, size] : pngs) {
        SCOPED_TRACE(name);
        const std::string file = folder + "/" + name;
        const std::string gdk = dir.File("gdk.rgba");
        EXPECT_EQ(test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/gdk_pixbuf_dump.py' '" + file +
                                "' '" + gdk + "' 2>&1"),
                  std::to_string(size) + " " + std::to_string(size) + "\n");
        const auto rgba = test::MagickRgba(file);
        EXPECT_EQ(test::ReadBytes(gdk), rgba);
        const std::string pillow = dir.File("pillow.rgba");
        test::Capture("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                      "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" '" +
                      file + "' '" + pillow + "'");
        EXPECT_EQ(test::ReadBytes(pillow), rgba) << "Pillow";
        if (name == "apple-touch-icon.png" || name.find("maskable") != std::string::npos) {
            bool opaque = true;
            for (std::size_t i = 3; i < rgba.size(); i += 4) opaque = opaque && rgba[i] == 255;
            EXPECT_TRUE(opaque);
        }
    }
    // The icon files are those the icon command writes.
    struct {
        std::vector<std::string> options;
        std::string file;
    } same[] = {{{"--modern"}, "app.ico"}, {{"--depths", "32", "--sizes", "16,32,48"}, "favicon.ico"}, {{}, "app.icns"}};
    for (const auto& s : same) {
        const std::string file = dir.File("same-" + s.file);
        std::vector<std::string> arguments{"icon", logo, "-o", file};
        arguments.insert(arguments.end(), s.options.begin(), s.options.end());
        ASSERT_EQ(Pixvane(arguments).status, 0);
        EXPECT_EQ(test::ReadBytes(folder + "/" + s.file), test::ReadBytes(file)) << s.file;
    }
    // The .icns as Pillow and icns2png read it: every size, the iconset's
    // pixels.
    fs::create_directory(dir.Path() / "pillow-icns");
    test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/pillow_icns.py' '" + folder + "/app.icns' '" +
                  dir.File("pillow-icns") + "'");
    for (const auto& [name, size] : iconset) {
        const std::string scale = std::string(name).find("@2x") != std::string::npos ? "2" : "1";
        EXPECT_EQ(test::ReadBytes(dir.File("pillow-icns/" + std::to_string(size) + "-" + scale + ".rgba")),
                  test::MagickRgba(folder + "/app.iconset/" + name))
            << name;
    }
    const std::string listing = test::Capture("icns2png -l '" + folder + "/app.icns' 2>/dev/null");
    for (const char* type : {"is32", "s8mk", "il32", "l8mk", "icp6", "ic07", "ic08", "ic09", "ic10", "ic11", "ic12", "ic13",
                             "ic14"})
        EXPECT_NE(listing.find(std::string("'") + type + "'"), std::string::npos) << type << "\n" << listing;

    // Once more: the first file in the way is named, nothing is written.
    const auto before = test::ReadBytes(folder + "/app.ico");
    fs::remove(folder + "/site.webmanifest");
    const Result again = Pixvane({"set", logo, "-o", folder, "--name", "app"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "pixvane: Cannot create file \"" + folder + "/app.ico\": a file of that name is there already "
                         "(--force replaces it)\n");
    EXPECT_FALSE(fs::exists(folder + "/site.webmanifest"));
    EXPECT_EQ(Pixvane({"set", logo, "-o", folder, "--name", "app", "--force"}).status, 0);
    EXPECT_EQ(test::ReadBytes(folder + "/app.ico"), before);
    // Where a folder of the tree goes, anything else is in the way, a link
    // too; and a file is no folder to write into.
    fs::create_directories(dir.File("linked/hicolor"));
    fs::create_symlink(dir.File("elsewhere"), dir.File("linked/hicolor/16x16"));
    const Result linked = Pixvane({"set", logo, "-o", dir.File("linked"), "--for", "windows,linux"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, "pixvane: Cannot create folder \"" + dir.File("linked/hicolor/16x16") +
                              "\": something other than a folder of that name is there\n");
    EXPECT_FALSE(fs::exists(dir.File("linked/logo.ico")));
    EXPECT_FALSE(fs::exists(dir.File("elsewhere")));
    const Result onFile = Pixvane({"set", logo, "-o", logo});
    EXPECT_EQ(onFile.status, 1);
    EXPECT_EQ(onFile.err, "pixvane: Cannot create file \"" + logo + "\". Not a directory\n");

    // A small picture: what it cannot give is named and left out.
    const std::string small = dir.File("small.png");
    ASSERT_EQ(test::RunConvert("-size 40x30 xc:'#c33' '" + small + "'"), 0);
    const Result few = Pixvane({"set", small, "-o", dir.File("few"), "--for", "linux,web"});
    EXPECT_EQ(few.status, 0) << few.err;
    // Its shape kept, it gives sizes up to twice its longer side.
    EXPECT_EQ(few.err, "pixvane: " + small + " is 40 x 30 pixels: no image of 128, 180, 192, 256, 512 pixels "
                       "is written (a picture gives sizes up to twice its own)\n");
    EXPECT_TRUE(fs::exists(dir.File("few/hicolor/64x64/apps/small.png")));
    EXPECT_FALSE(fs::exists(dir.File("few/hicolor/128x128/apps/small.png")));
    EXPECT_FALSE(fs::exists(dir.File("few/small.ico")));
    const auto emptyManifest = test::ReadBytes(dir.File("few/site.webmanifest"));
    EXPECT_NE(std::string(emptyManifest.begin(), emptyManifest.end()).find("\"icons\": []"), std::string::npos);
    // A drawing is also the freedesktop tree's scalable icon, as it is.
    const std::string drawing = dir.File("mark.svg");
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'>"
                            "<rect width='40' height='30' fill='#c33'/></svg>";
    test::WriteBytes(drawing, std::vector<std::uint8_t>(svg.begin(), svg.end()));
    EXPECT_EQ(Pixvane({"set", drawing, "-o", dir.File("drawn"), "--for", "linux"}).status, 0);
    EXPECT_EQ(test::ReadBytes(dir.File("drawn/hicolor/scalable/apps/mark.svg")), test::ReadBytes(drawing));
    EXPECT_EQ(Pixvane({"set", drawing, "-o", dir.File("x"), "--for", "android"}).status, 2);
}

// --pad fits a picture that is not square into the square with transparent
// margins: the icon is that of the picture so extended beforehand, not of
// the picture stretched. The touch icon, which may not be transparent,
// shows --background in the margins.
TEST_F(CommandLineTest, PadFitsAPictureIntoTheSquare) {
    const std::string wide = dir.File("wide.png"), extended = dir.File("extended.png");
    ASSERT_EQ(test::RunConvert("-size 400x200 xc:'#cc3333' '" + wide + "'"), 0);
    ASSERT_EQ(test::RunConvert("'" + wide + "' -background none -gravity center -extent 400x400 '" + extended + "'"), 0);
    for (const std::string output : {"padded.ico", "extended.ico", "padded.icns", "extended.icns"}) {
        const bool padded = output.rfind("padded", 0) == 0;
        std::vector<std::string> arguments{"icon", padded ? wide : extended, "-o", dir.File(output)};
        if (output.find(".ico") != std::string::npos) arguments.push_back("--modern");
        if (padded) arguments.push_back("--pad");
        const Result run = Pixvane(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(test::ReadBytes(dir.File("padded.ico")), test::ReadBytes(dir.File("extended.ico")));
    EXPECT_EQ(test::ReadBytes(dir.File("padded.icns")), test::ReadBytes(dir.File("extended.icns")));
    auto pixel = [](const std::string& file, int x, int y) {
        const auto rgba = test::MagickRgba(file);
        const int side = int(std::sqrt(double(rgba.size() / 4)));
        const std::size_t at = 4 * (std::size_t(y) * side + x);
        return std::vector<int>{rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
    };
    EXPECT_EQ(pixel(dir.File("padded.ico") + "[0]", 0, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(dir.File("padded.ico") + "[0]", 128, 128), (std::vector<int>{0xcc, 0x33, 0x33, 255}));
    const struct {
        std::vector<std::string> options;
        std::vector<int> corner;
    } cases[] = {{{"--pad", "--background", "#336699"}, {0x33, 0x66, 0x99, 255}},
                 {{"--pad"}, {255, 255, 255, 255}},
                 {{}, {255, 255, 255, 255}},  // a set keeps the shape by default
                 {{"--stretch"}, {0xcc, 0x33, 0x33, 255}}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = dir.File("web" + std::to_string(n++));
        std::vector<std::string> arguments{"set", wide, "-o", folder, "--for", "web"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Result run = Pixvane(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(pixel(folder + "/apple-touch-icon.png", 0, 0), c.corner);
        EXPECT_EQ(pixel(folder + "/apple-touch-icon.png", 90, 90), (std::vector<int>{0xcc, 0x33, 0x33, 255}));
    }
}

// The web set: a manifest that browsers take for an installable site
// (name, start, display, colours, icons of both purposes), maskable icons
// that are opaque and keep the picture inside the circle every mask keeps,
// the tags to paste, and a drawing's own SVG as the favicon.
TEST_F(CommandLineTest, TheWebSetIsInstallable) {
    const std::string square = dir.File("square.png");
    ASSERT_EQ(test::RunConvert("-size 300x300 xc:'#cc3333' '" + square + "'"), 0);
    const std::string folder = dir.File("site");
    const Result run = Pixvane({"set", square, "-o", folder, "--for", "web", "--title", "Café \"Ünï\"", "--background",
                                "#102030", "--theme", "navy"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string json = test::Capture(
        "/usr/bin/python3 -c \"import json,sys\nm=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "print(m['name']==m['short_name']=='Café \\\"Ünï\\\"', m['start_url'], m['display'], m['background_color'], "
        "m['theme_color'])\nfor i in m['icons']: print(i['src'], i['sizes'], i['type'], i['purpose'])\" '" +
        folder + "/site.webmanifest'");
    EXPECT_EQ(json, "True / standalone #102030 #000080\n"
                    "icon-192.png 192x192 image/png any\n"
                    "icon-512.png 512x512 image/png any\n"
                    "icon-192-maskable.png 192x192 image/png maskable\n"
                    "icon-512-maskable.png 512x512 image/png maskable\n");
    for (int n : {192, 512}) {
        SCOPED_TRACE(n);
        const auto rgba = test::MagickRgba(folder + "/icon-" + std::to_string(n) + "-maskable.png");
        ASSERT_EQ(rgba.size(), std::size_t(n) * n * 4);
        // Outside the circle of 40 % of the side's radius: only the
        // background; the picture's colour at the centre.
        int outside = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const std::uint8_t* p = &rgba[(std::size_t(y) * n + x) * 4];
                EXPECT_EQ(p[3], 255);
                const double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
                if (std::sqrt(dx * dx + dy * dy) > 0.4 * n)
                    outside += !(p[0] == 0x10 && p[1] == 0x20 && p[2] == 0x30);
            }
        EXPECT_EQ(outside, 0) << "the picture reaches outside the safe zone";
        const std::uint8_t* centre = &rgba[(std::size_t(n / 2) * n + n / 2) * 4];
        EXPECT_EQ(std::vector<int>(centre, centre + 3), (std::vector<int>{0xcc, 0x33, 0x33}));
    }
    const auto head = test::ReadBytes(folder + "/head.html");
    EXPECT_EQ(std::string(head.begin(), head.end()),
              "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"16x16 32x32 48x48\">\n"
              "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">\n"
              "<link rel=\"manifest\" href=\"/site.webmanifest\">\n"
              "<meta name=\"theme-color\" content=\"#000080\">\n");
    EXPECT_FALSE(fs::exists(folder + "/favicon.svg"));

    // A drawing is its own favicon too, named in the tags.
    const std::string drawing = dir.File("mark.svg");
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'>"
                            "<circle cx='32' cy='32' r='30' fill='#c33'/></svg>";
    test::WriteBytes(drawing, std::vector<std::uint8_t>(svg.begin(), svg.end()));
    ASSERT_EQ(Pixvane({"set", drawing, "-o", dir.File("drawn"), "--for", "web"}).status, 0);
    EXPECT_EQ(test::ReadBytes(dir.File("drawn/favicon.svg")), test::ReadBytes(drawing));
    const auto drawnHead = test::ReadBytes(dir.File("drawn/head.html"));
    EXPECT_NE(std::string(drawnHead.begin(), drawnHead.end()).find("<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"),
              std::string::npos);
    EXPECT_EQ(Pixvane({"set", square, "-o", dir.File("x"), "--theme", "nocolour"}).status, 2);
    EXPECT_EQ(Pixvane({"set", square, "-o", dir.File("x"), "--pad", "--stretch"}).status, 2);
}

// A drawing is drawn by librsvg at every size a set needs, never enlarged
// from a smaller drawing: a 106-pixel SVG gives the .icns its 1024 image,
// and each image is librsvg's own drawing at that size (centred, shape
// kept), to the pixel.
TEST_F(CommandLineTest, ADrawingIsDrawnAtEachSize) {
    const std::string drawing = dir.File("mark.svg");
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='106' height='80'>"
                            "<circle cx='53' cy='40' r='36' fill='#c33' stroke='#113' stroke-width='3'/>"
                            "<path d='M20 40 L86 40' stroke='#fff' stroke-width='2'/></svg>";
    test::WriteBytes(drawing, std::vector<std::uint8_t>(svg.begin(), svg.end()));
    const std::string folder = dir.File("drawn");
    const Result run = Pixvane({"set", drawing, "-o", folder, "--for", "macos,linux,web"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no size is left out of a drawing";
    const struct {
        const char* file;
        int size;
    } cases[] = {{"mark.iconset/icon_512x512@2x.png", 1024}, {"hicolor/512x512/apps/mark.png", 512},
                 {"icon-192.png", 192}, {"hicolor/48x48/apps/mark.png", 48}, {"hicolor/16x16/apps/mark.png", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string own = dir.File("own.png"), square = dir.File("square.png");
        ASSERT_EQ(DrawSvgToPng(drawing, own, c.size), "");
        const std::string side = std::to_string(c.size);
        ASSERT_EQ(test::RunConvert("'" + own + "' -background none -gravity center -extent " + side + "x" + side + " '" +
                                   square + "'"),
                  0);
        EXPECT_EQ(test::MagickRgba(folder + "/" + c.file), test::MagickRgba(square));
    }
}

// set --source SIZE=FILE: that size, in every platform that has it, from
// its own picture; a size no platform of the set has is refused.
TEST_F(CommandLineTest, SetTakesASizeFromItsOwnPicture) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 256), art = dir.File("art.png");
    ASSERT_EQ(test::RunConvert("-size 16x16 xc:'#00ff00' '" + art + "'"), 0);
    const std::string folder = dir.File("set");
    const Result run = Pixvane({"set", logo, "-o", folder, "--name", "app", "--source", "16=" + art});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::uint8_t> green = test::MagickRgba(art);
    EXPECT_EQ(test::MagickRgba(folder + "/hicolor/16x16/apps/app.png"), green);
    EXPECT_EQ(test::MagickRgba(folder + "/app.iconset/icon_16x16.png"), green);
    // The 16-pixel image of each icon file, and no other size.
    for (const std::string icon : {"app.ico", "favicon.ico"}) {
        const std::string widths = test::Capture("identify -format '%w\\n' '" + folder + "/" + icon + "'");
        int index = 0, at16 = -1;
        for (std::size_t from = 0, end; (end = widths.find('\n', from)) != std::string::npos; from = end + 1, ++index)
            if (widths.substr(from, end - from) == "16") at16 = index;
        ASSERT_GE(at16, 0) << icon;
        EXPECT_EQ(test::MagickRgba(folder + "/" + icon + "[" + std::to_string(at16) + "]"), green) << icon;
    }
    EXPECT_NE(test::MagickRgba(folder + "/hicolor/32x32/apps/app.png"), test::MagickRgba(dir.File("set/hicolor/16x16/apps/app.png")));
    const Result wrong = Pixvane({"set", logo, "-o", dir.File("wrong"), "--for", "linux", "--source", "20=" + art});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--source 20: the set has no image of that size"), std::string::npos) << wrong.err;
}

// The maskable icons are drawn from the main picture, even where the inner
// image's size is one --source names a picture for: a centred square 306
// pixels wide in 512 reaches so far that the 192 icon's inner image is 180.
TEST_F(CommandLineTest, MaskableIconsAreDrawnFromTheMainPicture) {
    const std::string square = dir.File("square.png"), art = dir.File("art.png");
    ASSERT_EQ(test::RunConvert("-size 512x512 xc:none -fill '#ff0000' -draw 'rectangle 103,103 408,408' '" + square + "'"), 0);
    ASSERT_EQ(test::RunConvert("-size 180x180 xc:'#00ff00' '" + art + "'"), 0);
    const Result r = Pixvane({"set", square, "-o", dir.File("web"), "--for", "web", "--source", "180=" + art});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::MagickRgba(dir.File("web/apple-touch-icon.png")), test::MagickRgba(art)) << "--source 180 itself";
    const std::vector<std::uint8_t> maskable = test::MagickRgba(dir.File("web/icon-192-maskable.png"));
    std::size_t red = 0, green = 0;
    for (std::size_t i = 0; i + 3 < maskable.size(); i += 4) {
        red += maskable[i] == 255 && maskable[i + 1] == 0 && maskable[i + 2] == 0;
        green += maskable[i] == 0 && maskable[i + 1] == 255 && maskable[i + 2] == 0;
    }
    EXPECT_EQ(green, 0u) << "the --source picture in the maskable icon";
    EXPECT_GT(red, 100u * 100u) << "the main picture's square, inside the safe circle";
}

// A picture too small for any icon of a platform makes no set of it, and
// the run fails: the web's page tags and manifest name no icon then.
TEST_F(CommandLineTest, APictureTooSmallForEveryIconMakesNoSet) {
    const std::string tiny = dir.File("tiny.png");
    ASSERT_EQ(test::RunConvert("-size 1x1 xc:'#00ff00' '" + tiny + "'"), 0);
    for (const char* platform : {"windows", "macos", "linux", "web"}) {
        const std::string folder = dir.File(std::string("set-") + platform);
        const Result r = Pixvane({"set", tiny, "-o", folder, "--for", platform});
        EXPECT_EQ(r.status, 1) << platform;
        EXPECT_NE(r.err.find("the picture is too small for any of these icons"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(folder)) << platform;
    }
}

// --background reads colours as Qt's colour names do, without Qt's
// graphical side: every name Qt knows, in any case and with spaces, each
// form of "#" digits, and what is no colour at all.
TEST_F(CommandLineTest, BackgroundColoursAreReadAsQtReadsThem) {
    QStringList texts = QColor::colorNames();
    for (const QString& name : QColor::colorNames()) texts << name.toUpper() << " " + name.left(3) + " " + name.mid(3);
    texts << "#abc" << "#A1b2C3" << "#aaabbbccc" << "#aaaabbbbcccc" << "#" << "#abcd" << "#12345"
          << "#1234567" << "#0000000000000" << "#ggg" << "rgb(1,2,3)" << "" << "  " << "notacolour" << "whit" << "whitee";
    for (const QString& text : texts) {
        if (text.trimmed().toLower() == "transparent") continue;  // below
        const QColor qt = QColor::fromString(text);
        const std::optional<Rgb> mine = ParseColour(text.toStdString());
        ASSERT_EQ(mine.has_value(), qt.isValid()) << text.toStdString();
        if (mine) {
            EXPECT_EQ(*mine, (Rgb{std::uint8_t(qt.red()), std::uint8_t(qt.green()), std::uint8_t(qt.blue())}))
                << text.toStdString();
        }
    }
}

// Eight digits are read as the web reads them (alpha last), and a colour
// that is not opaque is refused for the fields that hold only opaque ones.
TEST_F(CommandLineTest, ColoursWithAlphaAreReadAsCssAndRefusedWhereTheyCannotBeHeld) {
    struct Case {
        const char* text;
        Rgb rgb;
        std::uint8_t alpha;
    } cases[] = {
        {"#ff000080", {255, 0, 0}, 0x80}, {"#FF0000ff", {255, 0, 0}, 255}, {"#11223344", {0x11, 0x22, 0x33}, 0x44},
        {"transparent", {0, 0, 0}, 0},    {"Trans Parent", {0, 0, 0}, 0},   {"#336699", {0x33, 0x66, 0x99}, 255},
    };
    for (const Case& c : cases) {
        std::uint8_t alpha = 1;
        EXPECT_EQ(ParseColour(c.text, &alpha), std::optional<Rgb>(c.rgb)) << c.text;
        EXPECT_EQ(alpha, c.alpha) << c.text;
    }
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    for (const char* option : {"--theme", "--background"})
        for (const char* colour : {"#ff000080", "transparent"}) {
            const Result r = Pixvane({"set", logo, "-o", dir.File("web"), "--for", "web", option, colour});
            EXPECT_EQ(r.status, 2) << option << " " << colour;
            EXPECT_NE(r.err.find("is not opaque"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir.File("web")));
        }
    ASSERT_EQ(Pixvane({"set", logo, "-o", dir.File("web"), "--for", "web", "--theme", "#ff0000ff"}).status, 0);
    const auto manifest = test::ReadBytes(dir.File("web/site.webmanifest"));
    EXPECT_NE(std::string(manifest.begin(), manifest.end()).find("\"theme_color\": \"#ff0000\""), std::string::npos);
}

// --from keeps an icon's images as they are stored and replaces or adds
// the ones named, each as the same command without --from renders it.
TEST_F(CommandLineTest, FromKeepsAnIconsImagesAndReplacesTheOnesNamed) {
    using test::StoredImage;
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 256), red = dir.File("red.png");
    ASSERT_EQ(test::RunConvert("-size 64x64 xc:'#dd2222' '" + red + "'"), 0);
    auto icon = [this](std::vector<std::string> arguments, const std::string& name) {
        arguments.insert(arguments.begin(), "icon");
        arguments.insert(arguments.end(), {"-o", dir.File(name)});
        const Result run = Pixvane(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.status == 0 ? test::StoredImages(test::ReadBytes(dir.File(name))) : std::vector<StoredImage>{};
    };
    const std::vector<StoredImage> old = icon({logo}, "old.ico"), red16 = icon({red, "--sizes", "16"}, "red16.ico");
    ASSERT_EQ(old.size(), 16u);
    ASSERT_EQ(red16.size(), 4u);

    // The 16-pixel images, in each depth the old icon has, from their own
    // picture; the others as they were, in the same order.
    std::vector<StoredImage> expected;
    for (const StoredImage& image : old)
        expected.push_back(image.width == 16 ? red16[expected.size() / 4] : image);
    EXPECT_EQ(icon({"--from", dir.File("old.ico"), "--source", "16=" + red}, "new.ico"), expected);

    // An image of a new size is added where the file's order puts it.
    const std::vector<StoredImage> logo20 = icon({logo, "--sizes", "20", "--depths", "32"}, "logo20.ico");
    std::vector<StoredImage> added = old;
    added.insert(added.begin() + 3, logo20.at(0));
    EXPECT_EQ(icon({logo, "--from", dir.File("old.ico"), "--sizes", "20", "--depths", "32"}, "added.ico"), added);

    // An .icns: its PNG images of up to 256 pixels as they are stored (the
    // same renditions as --png writes), the 256 one replaced, the 512 one
    // named as not kept.
    ASSERT_EQ(Pixvane({"icon", logo, "-o", dir.File("old.icns"), "--sizes", "16,32,64,128,256,512"}).status, 0);
    const std::vector<StoredImage> pngs = icon({logo, "--png", "128,64,32,16", "--sizes", "16", "--depths", "32"}, "pngs.ico");
    const std::string big = dir.File("red256.png");
    ASSERT_EQ(test::RunConvert("-size 256x256 xc:'#dd2222' '" + big + "'"), 0);
    const Result fromIcns = Pixvane({"icon", "--from", dir.File("old.icns"), "--source", "256=" + big, "--png", "256",
                                     "-o", dir.File("fromicns.ico")});
    ASSERT_EQ(fromIcns.status, 0) << fromIcns.err;
    EXPECT_NE(fromIcns.err.find("old.icns: 512x512 ic09 (an .ico holds images of at most 256 pixels square) is not kept"),
              std::string::npos)
        << fromIcns.err;
    const std::vector<StoredImage> fromIcnsImages = test::StoredImages(test::ReadBytes(dir.File("fromicns.ico")));
    ASSERT_EQ(fromIcnsImages.size(), 5u);
    EXPECT_EQ(fromIcnsImages[0], icon({big, "--png", "256", "--sizes", "16", "--depths", "32"}, "red256.ico").at(0));
    EXPECT_EQ(std::vector<StoredImage>(fromIcnsImages.begin() + 1, fromIcnsImages.begin() + 4),
              std::vector<StoredImage>(pngs.begin(), pngs.begin() + 3));
    // The 16 one is run-length coded in the .icns: the same pixels, as PNG.
    EXPECT_TRUE(fromIcnsImages[4].png);
    EXPECT_EQ(test::MagickRgba(dir.File("fromicns.ico") + "[4]"), test::MagickRgba(dir.File("pngs.ico") + "[3]"));

    // A cursor: its entries hold a hot spot where an icon's hold planes and depth.
    std::vector<std::uint8_t> cursor = test::ReadBytes(dir.File("old.ico"));
    cursor[2] = 2;
    test::WriteBytes(dir.File("old.cur"), cursor);
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    } failures[] = {
        {{"icon", "--from", dir.File("old.ico"), "-o", dir.File("x.ico")}, 2, "name the images to replace or add"},
        {{"icon", "--from", dir.File("old.cur"), "--source", "16=" + red, "-o", dir.File("x.ico")}, 1,
         dir.File("old.cur") + ": it is a cursor, not an icon to edit"},
        {{"icon", "--from", dir.File("old.ico"), "--sizes", "16", "-o", dir.File("x.ico")}, 2,
         "the 16 image needs a picture: give INPUT or --source 16=FILE"},
        {{"icon", logo, "--from", dir.File("old.ico"), "--sizes", "16", "-o", dir.File("x.icns")}, 2,
         "--from does not go with .icns"},
        {{"icon", "--from", red, "--source", "16=" + red, "-o", dir.File("x.ico")}, 1,
         red + ": not an icon file (.ico or .icns) (it is a PNG picture)"},
    };
    for (const auto& f : failures) {
        const Result run = Pixvane(f.arguments);
        EXPECT_EQ(run.status, f.status) << run.err;
        EXPECT_NE(run.err.find(f.message), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(dir.File("x.ico")));
}

// A forced set of a small picture over a larger picture's set would leave
// the larger one's files of the sizes it does not write: they are named,
// and nothing is written; nor is anything where one name cannot be.
TEST_F(CommandLineTest, AForcedSetOverALargerPicturesSetNamesWhatWouldStay) {
    const std::string big = test::MakeLogo(dir.File("big.png"), 256), small = test::MakeLogo(dir.File("small.png"), 64);
    const std::string folder = dir.File("icons");
    ASSERT_EQ(Pixvane({"set", big, "-o", folder, "--name", "app"}).status, 0);
    const auto before = test::ReadBytes(folder + "/app.ico");
    const Result run = Pixvane({"set", small, "-o", folder, "--name", "app", "--force"});
    EXPECT_EQ(run.status, 1);
    for (const std::string left : {"/icon-512.png", "/hicolor/512x512/apps/app.png", "/app.iconset/icon_256x256.png"})
        EXPECT_NE(run.err.find(folder + left), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("remove them first"), std::string::npos) << run.err;
    EXPECT_EQ(test::ReadBytes(folder + "/app.ico"), before);
    // A set is whole or absent: a name too long for the folder's file
    // system (the .ico's fits, the .icns's does not) writes nothing, not
    // even the folder.
    const Result tooLong = Pixvane({"set", small, "-o", dir.File("long"), "--name", std::string(251, 'a')});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("File name too long"), std::string::npos) << tooLong.err;
    EXPECT_FALSE(fs::exists(dir.File("long")));
}

// A set is written only into folders of the user's own: another user's
// output folder, or another user's folder inside it (which they could swap
// for a link to the user's files), is refused before anything is written.
TEST_F(CommandLineTest, ASetGoesOnlyIntoTheUsersOwnFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user here";
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    const std::string theirs = dir.File("theirs");
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const Result run = Pixvane({"set", logo, "-o", theirs, "--name", "app"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\"" + theirs + "\": the folder is another user's"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(theirs));

    const std::string mine = dir.File("mine");
    ASSERT_EQ(Pixvane({"set", logo, "-o", mine, "--name", "app", "--for", "linux"}).status, 0);
    const std::string inside = mine + "/hicolor/16x16/apps";
    ASSERT_EQ(::chown(inside.c_str(), 65534, 65534), 0);
    const auto before = test::ReadBytes(mine + "/hicolor/32x32/apps/app.png");
    const Result forced = Pixvane({"set", logo, "-o", mine, "--name", "app", "--for", "linux", "--force"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_NE(forced.err.find("\"" + inside + "\": the folder is another user's"), std::string::npos) << forced.err;
    EXPECT_EQ(test::ReadBytes(mine + "/hicolor/32x32/apps/app.png"), before);
}

// A folder of the set swapped for a link while the set is written (once
// its first file is there) is not written through: every file goes into
// the folder that was checked, and the link's target stays as it was.
TEST_F(CommandLineTest, AFolderSwappedForALinkMidSetIsNotWrittenThrough) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    const std::string out = dir.File("out"), victim = dir.File("victim");
    fs::create_directories(victim);
    test::WriteBytes(victim + "/logo.png", {'m', 'i', 'n', 'e'});
    ASSERT_EQ(Pixvane({"set", logo, "-o", out}).status, 0);
    const std::string apps = out + "/hicolor/16x16/apps";
    // A file with a second name is rewritten in place, never through its
    // path either.
    const std::string second = dir.File("second-name.png");
    fs::create_hard_link(apps + "/logo.png", second);
    test::WriteBytes(second, {'o', 'l', 'd'});
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::thread swapper([&] {
        // Once logo.ico is written anew, hicolor/16x16/apps becomes a link.
        alignas(inotify_event) char buffer[4096];
        for (bool seen = false; !seen;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                seen = seen || (event->len && std::string(event->name) == "logo.ico");
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        fs::rename(apps, apps + ".checked");
        fs::create_directory_symlink(victim, apps);
    });
    const Result forced = Pixvane({"set", logo, "-o", out, "--force"});
    swapper.join();
    ::close(watch);
    EXPECT_EQ(test::ReadBytes(victim + "/logo.png"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(test::Capture("identify -format %wx%h '" + apps + ".checked/logo.png'"), "16x16");
    EXPECT_EQ(test::ReadBytes(second), test::ReadBytes(apps + ".checked/logo.png")) << "its other name too";
}

// A PNG image of a file Pixvane writes, by name.
struct TWrittenPng {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool inIconFile = true;
};

// The 256 image of `icon --modern` and every image of an .icns (all of
// them, or only the first `icnsOf` pictures') for each picture, then some of a set's
// files of the last one; `extra` options given to each command.
std::vector<TWrittenPng> WrittenPngs(const test::TempDir& dir, const std::vector<std::string>& pictures,
                                     const std::vector<std::string>& extra, std::size_t icnsOf = std::size_t(-1)) {
    std::vector<TWrittenPng> pngs;
    auto run = [&extra](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return test::Pixvane(arguments).status;
    };
    for (std::size_t p = 0; p < pictures.size(); ++p) {
        const std::string& picture = pictures[p];
        const bool withIcns = p < icnsOf;
        const std::string ico = dir.File("modern.ico"), icns = dir.File("picture.icns");
        EXPECT_EQ(run({"icon", picture, "--modern", "-o", ico}), 0);
        for (const test::StoredImage& image : test::StoredImages(test::ReadBytes(ico)))
            if (image.png) pngs.push_back({picture + " " + std::to_string(image.width), image.block});
        if (!withIcns) continue;
        // An .icns's images, by the elements of the file.
        EXPECT_EQ(run({"icon", picture, "-o", icns}), 0);
        const std::vector<std::uint8_t> bytes = test::ReadBytes(icns);
        for (std::size_t at = 8; at + 8 <= bytes.size();) {
            const std::size_t length =
                std::size_t(bytes[at + 4]) << 24 | bytes[at + 5] << 16 | bytes[at + 6] << 8 | bytes[at + 7];
            const std::string type(bytes.begin() + at, bytes.begin() + at + 4);
            const bool png = length > 16 && bytes[at + 9] == 'P' && bytes[at + 10] == 'N' && bytes[at + 11] == 'G';
            if (png) pngs.push_back({picture + " icns " + type, {bytes.begin() + at + 8, bytes.begin() + at + length}});
            at += length;
        }
    }
    // The files of set, any layout.
    fs::remove_all(dir.File("set"));
    EXPECT_EQ(run({"set", pictures.back(), "-o", dir.File("set"), "--for", "linux,web", "--name", "set"}), 0);
    for (const char* file : {"hicolor/16x16/apps/set.png", "hicolor/256x256/apps/set.png", "icon-192.png",
                             "apple-touch-icon.png"})
        pngs.push_back({file, test::ReadBytes(dir.File("set/") + file), false});
    return pngs;
}

// With --optimize, the PNG images Pixvane writes are no larger than
// optipng -o2 makes the same pixels, and they are those pixels exactly;
// those inside an icon file stay RGBA (what Windows and libicns read),
// against optipng keeping it.
TEST_F(CommandLineTest, PngImagesAreAsSmallAsOptipngMakesThem) {
    if (std::system("command -v optipng >/dev/null 2>&1") != 0) GTEST_SKIP() << "optipng is not installed";
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 512), lines = dir.File("lines.png");
    ASSERT_EQ(test::RunConvert("-size 300x300 xc:none -stroke '#404040' -strokewidth 6 -fill none "
                               "-draw 'circle 150,150 150,40' -draw 'line 40,260 260,40' '" + lines + "'"),
              0);
    const std::string photo = test::MakePhoto(dir.File("photo.jpg"), 400, 300);
    // The .icns of the logo alone.
    const std::vector<TWrittenPng> written = WrittenPngs(dir, {logo, photo, lines}, {"--optimize"}, 1);
    ASSERT_EQ(written.size(), 3u + 9u + 4u);  // a 256 each, every PNG type of the .icns, four of set's
    for (const auto& [name, bytes, inIconFile] : written) {
        SCOPED_TRACE(name);
        if (inIconFile) {
            EXPECT_TRUE(bytes.size() > 25 && bytes[24] == 8 && bytes[25] == 6) << "RGBA";
        }
        const std::string ours = dir.File("ours.png"), theirs = dir.File("theirs.png");
        test::WriteBytes(ours, bytes);
        fs::remove(theirs);
        const std::string keep = inIconFile ? " -nx" : "";
        ASSERT_EQ(std::system(("optipng -quiet -o2" + keep + " -out '" + theirs + "' '" + ours + "'").c_str()), 0);
        EXPECT_LE(bytes.size(), fs::file_size(theirs));
        EXPECT_EQ(test::MagickRgba(ours), test::MagickRgba(theirs));
    }
}

// By default every PNG image is made in one go, and is no larger than
// Pillow's PNG file of the same pixels (as RGBA, as a Pillow user's .icns
// and .ico hold them), on a busy translucent picture, a flat logo and a
// photograph.
TEST_F(CommandLineTest, DefaultPngImagesAreNoLargerThanPillows) {
    const std::string busy = dir.File("busy.png"), logo = test::MakeLogo(dir.File("logo.png"), 512);
    ASSERT_EQ(test::RunConvert("-seed 7 -size 512x512 plasma:fractal \\( -seed 3 -size 512x512 plasma:fractal "
                               "-colorspace Gray \\) -alpha off -compose CopyOpacity -composite '" + busy + "'"),
              0);
    const std::string photo = test::MakePhoto(dir.File("photo.jpg"), 640, 512);
    const std::vector<TWrittenPng> written = WrittenPngs(dir, {busy, logo, photo}, {});
    ASSERT_EQ(written.size(), 3u * (1u + 9u) + 4u);
    const std::string script = "import sys, io\n"
                               "from PIL import Image\n"
                               "out = io.BytesIO()\n"
                               "Image.open(sys.argv[1]).convert('RGBA').save(out, 'PNG')\n"
                               "print(len(out.getvalue()))\n";
    for (const auto& [name, bytes, inIconFile] : written) {
        SCOPED_TRACE(name);
        if (inIconFile) {
            EXPECT_TRUE(bytes.size() > 25 && bytes[24] == 8 && bytes[25] == 6) << "RGBA";
        }
        const std::string ours = dir.File("ours.png");
        test::WriteBytes(ours, bytes);
        const std::string pillow = test::Capture("/usr/bin/python3 -c \"" + script + "\" '" + ours + "'");
        ASSERT_FALSE(pillow.empty());
        EXPECT_LE(bytes.size(), std::stoul(pillow));
    }
}

// A picture that carries a colour profile (Display P3, Adobe RGB) is
// converted to sRGB with --srgb, and by set: its colours within one level
// of the same conversion made by Pillow's colour management into its own
// sRGB profile. Without --srgb its numbers are taken as they are.
TEST_F(CommandLineTest, SrgbConvertsPicturesWithAColourProfile) {
    const TRgbSpace spaces[] = {
        {"Display P3", {0.515102, 0.241196, -0.001050}, {0.291965, 0.692245, 0.041883}, {0.157153, 0.066556, 0.784073}, 0},
        {"Adobe RGB (1998)", {0.6097559, 0.3111242, 0.0194811}, {0.2052401, 0.6256560, 0.0608902},
         {0.1492240, 0.0632197, 0.7448387}, 563.0 / 256.0},
    };
    const std::string plain = dir.File("plain.png");
    ASSERT_EQ(test::RunConvert("-size 32x32 xc:'rgb(255,0,0)' xc:'rgb(0,200,0)' +append \\( -size 32x32 "
                               "xc:'rgb(30,60,220)' xc:'rgb(200,180,40)' +append \\) -append '" + plain + "'"),
              0);
    for (const TRgbSpace& space : spaces) {
        SCOPED_TRACE(space.description);
        const std::string profile = dir.File("space.icc"), picture = dir.File("profiled.png");
        test::WriteBytes(profile, RgbProfile(space));
        // A picture without a profile is given this one, its numbers kept.
        ASSERT_EQ(test::RunConvert("'" + plain + "' -profile '" + profile + "' '" + picture + "'"), 0);
        const std::string reference = dir.File("reference.rgba");
        EXPECT_EQ(test::Capture("/usr/bin/python3 -c \"import sys, io\n"
                                "from PIL import Image, ImageCms\n"
                                "im = Image.open(sys.argv[1])\n"
                                "source = ImageCms.ImageCmsProfile(io.BytesIO(im.info['icc_profile']))\n"
                                "out = ImageCms.profileToProfile(im.convert('RGB'), source, ImageCms.createProfile('sRGB'))\n"
                                "open(sys.argv[2], 'wb').write(out.convert('RGBA').tobytes())\" '" +
                                picture + "' '" + reference + "' 2>&1"),
                  "");
        const auto expected = test::ReadBytes(reference);
        ASSERT_EQ(expected.size(), 64u * 64 * 4);
        auto icon = [&](bool srgb) {
            std::vector<std::string> arguments{"icon", picture, "-o", dir.File("x.ico"), "--depths", "32", "--sizes", "64"};
            if (srgb) arguments.push_back("--srgb");
            const Result run = Pixvane(arguments);
            EXPECT_EQ(run.status, 0) << run.err;
            return test::MagickRgba(dir.File("x.ico") + "[0]");
        };
        const auto converted = icon(true), kept = icon(false);
        ASSERT_EQ(converted.size(), expected.size());
        int farthest = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) farthest = std::max(farthest, std::abs(converted[i] - expected[i]));
        EXPECT_LE(farthest, 1);
        EXPECT_EQ(kept, test::MagickRgba(plain));
        EXPECT_NE(kept, converted);
        // set converts by default.
        const std::string folder = dir.File("set-" + std::to_string(&space - spaces));
        ASSERT_EQ(Pixvane({"set", picture, "-o", folder, "--for", "linux", "--name", "p"}).status, 0);
        EXPECT_EQ(test::MagickRgba(folder + "/hicolor/64x64/apps/p.png"), converted);
    }
    // A profile the colour management cannot use (a JPEG's, cut short)
    // stops neither --srgb nor set: the picture is taken as sRGB, with a
    // warning that names it.
    std::vector<std::uint8_t> cut = RgbProfile(spaces[0]);
    cut.resize(cut.size() / 2);
    test::WriteBytes(dir.File("cut.icc"), cut);
    const std::string picture = dir.File("cut.jpg");
    ASSERT_EQ(test::Capture("/usr/bin/python3 -c \"import sys\n"
                            "from PIL import Image\n"
                            "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], icc_profile=open(sys.argv[3], "
                            "'rb').read())\" '" +
                            plain + "' '" + picture + "' '" + dir.File("cut.icc") + "' 2>&1"),
              "");
    const std::string warning = "pixvane: warning: the colour profile of \"" + picture + "\" cannot be used";
    auto icon = [&](bool srgb) {
        std::vector<std::string> arguments{"icon", picture, "-o", dir.File("x.ico"), "--depths", "32", "--sizes", "64"};
        if (srgb) arguments.push_back("--srgb");
        const Result run = Pixvane(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.rfind(warning, 0), srgb ? 0u : std::string::npos) << run.err;
        return test::MagickRgba(dir.File("x.ico") + "[0]");
    };
    EXPECT_EQ(icon(true), icon(false));
    const Result set = Pixvane({"set", picture, "-o", dir.File("set-cut"), "--for", "linux", "--name", "p"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err.rfind(warning, 0), 0u) << set.err;
    EXPECT_EQ(set.err.rfind(warning, 0), 0u) << set.err;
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

// A long run on a terminal says what it makes and how far it is, on one
// line of standard error that it erases at the end; --quiet, or standard
// error that is no terminal, shows nothing. The set is the same either way.
TEST_F(CommandLineTest, LongRunsShowProgressOnlyOnATerminal) {
    const std::string photo = test::MakePhoto(dir.File("photo.png"), 4000, 3000);
    const struct {
        const char* name;
        bool terminal, quiet, shown;
    } cases[] = {
        {"on a terminal", true, false, true},
        {"on a terminal, --quiet", true, true, false},
        {"into a file", false, false, false},
    };
    std::vector<std::uint8_t> first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.File(std::string("set-") + (c.terminal ? "t" : "f") + (c.quiet ? "q" : ""));
        std::vector<std::string> arguments{"set", photo, "-o", folder, "--for", "macos"};
        if (c.quiet) arguments.push_back("--quiet");
        const test::Result run = c.terminal ? test::PixvaneOnTerminal(arguments) : test::Pixvane(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::uint8_t> icns = test::ReadBytes(folder + "/photo.icns");
        if (first.empty()) first = icns;
        EXPECT_EQ(icns, first) << "the progress changed what was written";
        if (!c.shown) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        // What is being made, and how far: done of all, or the step's share.
        const std::regex line("\rpixvane: (Reading \"[^\"]*photo\\.png\"|Making the images|Compressing the PNG "
                              "images): ([0-9]+ of [0-9]+|[0-9]+ %)\033\\[K");
        EXPECT_TRUE(std::regex_search(run.err, line)) << run.err;
        // Erased at the end: nothing of it stays on the screen.
        ASSERT_GE(run.err.size(), 4u);
        EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\033[K");
        EXPECT_EQ(run.err.find('\n'), std::string::npos) << "the progress took more than one line";
    }
    // Ctrl+C while the line shows: the line is erased last, and no file of
    // the set is left.
    const std::string stopped = dir.File("stopped");
    const test::Result interrupted = test::PixvaneOnTerminal(
        {"set", photo, "-o", stopped, "--for", "macos"},
        [](const std::string& err) { return err.find("\rpixvane: ") != std::string::npos; });
    EXPECT_EQ(interrupted.status, -1) << interrupted.err;
    ASSERT_GE(interrupted.err.size(), 4u);
    EXPECT_EQ(interrupted.err.substr(interrupted.err.size() - 4), "\r\033[K") << interrupted.err;
    EXPECT_FALSE(fs::exists(stopped));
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
        {{"inspect", logo}, 1, "pixvane: " + logo + ": not an icon file (.ico or .icns) (it is a PNG picture)"},
        {{"inspect", logo, "--sheet", dir.File("s.xyz")}, 1,
         "pixvane: " + dir.File("s.xyz") + ": a proof sheet is written as PNG, JPEG or BMP, which the name's extension "
                                           "says (.png, .jpg, .bmp)"},
        {{"icon", logo}, 2, "pixvane: icon needs -o OUTPUT.ico or -o OUTPUT.icns"},
        {{"icon", logo, "-o", dir.File("x.ico"), "--depths", "16"}, 2, "pixvane: --depths: 16 is not allowed"},
        {{"icon", logo, "-o", dir.File("x.ico"), "--png", "257"}, 2, "pixvane: --png: 257 is not allowed"},
        {{"icon", logo, "-o", dir.File("x.ico"), "--sizes", "0"}, 2, "pixvane: --sizes: 0 is not allowed"},
        {{"icon", logo, "-o", dir.File("x.png")}, 2,
         "pixvane: an icon is written to a name ending in .ico or .icns, or to - (standard output)"},
        {{"icon", logo, "-o", dir.File("x.ico"), "-o", dir.File("y.ico")}, 2, "pixvane: --output is given more than once"},
        // A build script's -v must never pass for success without the icon.
        {{"icon", logo, "-o", dir.File("x.ico"), "-v"}, 2, "pixvane: Unknown option 'v'."},
        {{"icon", logo, "-o", dir.File("x.ico"), "--modern", "--sizes", "16"}, 2,
         "pixvane: --sizes does not go with --modern"},
        {{"icon", logo, "-o", dir.File("x.ico"), "--source", "32"}, 2, "pixvane: --source takes SIZE=FILE, not 32"},
        {{"--frobnicate"}, 2, "pixvane: Unknown option 'frobnicate'."},
        {{"inspect", logo, "--png", "256"}, 2, "pixvane: --png does not go with inspect"},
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
            // The command's own usage, or the whole for no command.
            const std::string usage = run.err.substr(run.err.find('\n') + 1);
            const std::string command = c.arguments.front()[0] == '-' ? "" : c.arguments.front();
            EXPECT_EQ(usage.rfind(command.empty() ? "Usage: pixvane [FILE]\n" : "Usage: pixvane " + command + " ", 0), 0u)
                << run.err;
            if (!command.empty()) {
                EXPECT_EQ(usage.find("\n       pixvane convert"), std::string::npos) << run.err;
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir.File("x.ico")));
    // Each command's help: its usage, what it does, an example of it; the
    // whole help without a command.
    for (const std::string command : {"icon", "set", "convert", "inspect", "extract"}) {
        const Result help = Pixvane({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: pixvane " + command + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("\n  " + command + " "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\nExample: pixvane " + command + " "), std::string::npos) << help.out;
        EXPECT_LT(std::count(help.out.begin(), help.out.end(), '\n'), 30) << help.out;
    }
    const Result whole = Pixvane({"--help"});
    for (const std::string command : {"icon", "set", "convert", "inspect", "extract"})
        EXPECT_NE(whole.out.find("\n  " + command + " "), std::string::npos) << whole.out;
    const Result version = Pixvane({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pixvane 0.2.0.0\n");
}

// Work files, links and copies of ours stand for the user's file in every
// step: a failure in any of them names the file the user gave.
TEST_F(CommandLineTest, FailuresNameTheUsersFileNeverOurs) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    const auto bytes = test::ReadBytes(logo);
    const std::string cut = dir.File("cut `x`.png");
    test::WriteBytes(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    ASSERT_EQ(Pixvane({"icon", logo, "-o", dir.File("all.ico")}).status, 0);
    const auto icon = test::ReadBytes(dir.File("all.ico"));
    const std::string cutIcon = dir.File("cut.ico");
    test::WriteBytes(cutIcon, std::vector<std::uint8_t>(icon.begin(), icon.begin() + 5000));
    struct Case {
        std::string command;  // run by the shell, with "P" for the program
        std::string named;    // what the message names
    } cases[] = {
        {"P icon '" + cut + "' -o x.ico", cut},
        {"P icon - -o x.ico < '" + cut + "'", "standard input"},
        {"P icon '" + logo + "' --source 16='" + cut + "' -o x.ico", cut},
        {"P convert '" + cut + "' x.bmp", cut},
        {"P convert - x.bmp < '" + cut + "'", "standard input"},
        {"P inspect - < '" + cutIcon + "'", "standard input"},
        {"P extract '" + cutIcon + "' -o .", cutIcon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string command = c.command;
        command.replace(0, 1, "'" + std::string(PIXVANE_BINARY) + "'");
        const std::string err = test::Capture("cd '" + dir.Path().string() + "' && " + command + " 2>&1 >/dev/null");
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        for (const char* ours : {"tmp.png", "tmpload.png", "standard-input", "/proc/self/fd"})
            EXPECT_EQ(err.find(ours), std::string::npos) << err;
        EXPECT_FALSE(std::regex_search(err, std::regex("pixvane-[0-9]"))) << "our private folder: " << err;
    }
    EXPECT_FALSE(fs::exists(dir.File("x.ico")) || fs::exists(dir.File("x.bmp")));
}

// Names reach the terminal with their control characters escaped: a name
// that holds a clear-screen, window-title or colour sequence, or a C1
// control, in an error, a warning and a listing of the files written.
TEST_F(CommandLineTest, ControlCharactersInNamesReachTheTerminalEscaped) {
    const std::string small = test::MakeLogo(dir.File("small\xc2\x9b" "31m.png"), 16);
    const std::string missing = dir.File("a\x1b[2J\x1b]0;owned\x07" "b\x7f.png");
    const std::string folder = dir.File("set\x1b[31m");
    struct Case {
        std::vector<std::string> arguments;
        std::string shown;  // what the output must hold
        bool standardOutput;
    } cases[] = {
        {{"icon", missing, "-o", dir.File("x.ico")}, "a\\x1b[2J\\x1b]0;owned\\x07b\\x7f.png", false},
        {{"icon", small, "-o", dir.File("x.icns")}, "small\\u009b31m.png is 16 x 16 pixels", false},
        {{"set", small, "-o", folder, "--for", "windows"}, "set\\x1b[31m/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const Result r = Pixvane(c.arguments);
        const std::string& text = c.standardOutput ? r.out : r.err;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        for (const std::string& output : {r.out, r.err})
            for (std::size_t i = 0; i < output.size(); ++i) {
                const unsigned char b = static_cast<unsigned char>(output[i]);
                EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f ||
                             (b == 0xc2 && i + 1 < output.size() && (output[i + 1] & 0xe0) == 0x80))
                    << "a raw control character at " << i << " of " << output;
            }
    }
}

TEST_F(CommandLineTest, InspectListsValidIconsAndRefusesMalformedOnes) {
    const auto root = test::TestData("ico");
    PIXVANE_REQUIRE_TESTDATA(root);
    // Entries listed, or the reader's message; three inconsistent files
    // that other readers accept are read too.
    // The reader's own messages, said in plain words.
    const std::map<std::string, std::string> plain{
        {"Stream read error", "the icon file is damaged: it ends before the images it announces"},
        {"Range check error", "the icon file is damaged: an image's sizes do not fit together"},
        {"Integer overflow", "the icon file is damaged: an image announces sizes no file can hold"},
        {"", ""}};
    std::map<std::string, std::string> malformed;
    for (const auto& [name, message] : test::MalformedIconReaderErrors()) malformed[name] = plain.at(message);
    malformed["invalid.1.ico"] = "image 0: compressed bitmap images are not drawn";
    malformed["oom-0d0085eb7f66ea55d9119206235cd29e089b9140.ico"] =
        "image 0: a PNG image of 469762080 x 32 pixels is larger than an icon image can be (256 x 256)";
    malformed["invalid.3.ico"] = "not an icon file (.ico or .icns) (it is an animated cursor)";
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

// extract writes each image as a PNG named after the icon, its size and
// depth (or type), alpha from the mask for bitmaps; the proof sheet goes in
// the format its name says, or to standard output.
TEST_F(CommandLineTest, ExtractAndProofSheetOutputs) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 200);
    ASSERT_EQ(Pixvane({"icon", logo, "-o", dir.File("app.ico"), "--png", "256"}).status, 0);
    ASSERT_EQ(Pixvane({"icon", logo, "-o", dir.File("app.icns"), "--sizes", "16,32"}).status, 0);
    const std::string folder = dir.File("out");
    const Result ico = Pixvane({"extract", dir.File("app.ico"), "-o", folder});
    ASSERT_EQ(ico.status, 0) << ico.err;
    const TIconFileHeader header = test::ReadIcon(dir.File("app.ico"));
    const std::vector<std::string> names{"app-256x256-32", "app-48x48-32", "app-32x32-32", "app-24x24-32", "app-16x16-32",
                                         "app-48x48-24", "app-32x32-24", "app-24x24-24", "app-16x16-24", "app-48x48-8",
                                         "app-32x32-8",  "app-24x24-8",  "app-16x16-8",  "app-48x48-4", "app-32x32-4",
                                         "app-24x24-4",  "app-16x16-4"};
    ASSERT_EQ(names.size(), header.idCount);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string file = folder + "/" + names[i] + ".png";
        EXPECT_NE(ico.out.find(file + "\n"), std::string::npos);
        const auto rgba = test::MagickRgba(file);
        const TDrawnImage drawn = DrawIconImage(*header.Images[i]);
        EXPECT_EQ(rgba, drawn.Rgba());
        ASSERT_FALSE(rgba.empty());
        EXPECT_EQ(rgba[3], 0) << "a transparent corner";
        EXPECT_EQ(rgba[rgba.size() / 2 + 4 * (drawn.width / 2) + 3], 255) << "an opaque middle";
    }
    const Result icns = Pixvane({"extract", dir.File("app.icns"), "-o", folder});
    ASSERT_EQ(icns.status, 0) << icns.err;
    EXPECT_EQ(icns.out, folder + "/app-16x16-is32.png\n" + folder + "/app-32x32-il32.png\n" + folder +
                            "/app-32x32-ic11.png\n");

    const Result jpeg = Pixvane({"inspect", dir.File("app.ico"), "--sheet", dir.File("sheet.jpg")});
    ASSERT_EQ(jpeg.status, 0) << jpeg.err;
    EXPECT_EQ(test::Capture("identify -format %m '" + dir.File("sheet.jpg") + "'"), "JPEG");
    const std::string width = test::Capture("identify -format %w '" + dir.File("sheet.jpg") + "'");
    EXPECT_LE(std::stoi(width), 2000);
    const std::string piped = test::Capture("'" PIXVANE_BINARY "' inspect '" + dir.File("app.ico") +
                                            "' --sheet - 2>/dev/null | identify -format %m -");
    EXPECT_EQ(piped, "PNG");
}

// Every icon file the command line writes, the largest it can write too
// (every size from 1 to 256 in every depth and as PNG: 1280 images), reads
// back through inspect and extract; the proof sheet of the largest shows
// its first images and says how many it leaves out.
TEST_F(CommandLineTest, EveryIconFileItWritesReadsBack) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 600);
    std::string every;
    for (int n = 1; n <= 256; ++n) every += (every.empty() ? "" : ",") + std::to_string(n);
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::size_t images;
    } cases[] = {
        {"default.ico", {}, 16},
        {"modern.ico", {"--modern"}, 9},
        {"every.ico", {"--sizes", every, "--png", every}, 1280},
        {"app.icns", {}, 11},
        {"exported.ico", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        std::vector<std::string> make{"icon", logo, "-o", file};
        if (c.name == "exported.ico") make = {"convert", test::MakeLogo(dir.File("small.png"), 48), file};
        make.insert(make.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Pixvane(make).status, 0);
        const Result listed = Pixvane({"inspect", file});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(std::size_t(std::count(listed.out.begin(), listed.out.end(), '\n')), c.images);
        const Result extracted = Pixvane({"extract", file, "-o", dir.File(c.name + "-out")});
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(std::size_t(std::distance(fs::directory_iterator(dir.File(c.name + "-out")), fs::directory_iterator())),
                  c.images);
        EXPECT_LT(listed.peakKilobytes, 300 * 1024);
    }
    const Result sheet = Pixvane({"inspect", dir.File("every.ico"), "--sheet", dir.File("every.png")});
    EXPECT_EQ(sheet.status, 0);
    EXPECT_NE(sheet.err.find("pixvane: warning: the proof sheet shows the first "), std::string::npos) << sheet.err;
    EXPECT_NE(sheet.err.find(" of 1280 images (a sheet holds at most 16 million pixels)\n"), std::string::npos);
    EXPECT_LT(sheet.peakKilobytes, 300 * 1024);
    const std::string size = test::Capture("identify -format '%w %h' '" + dir.File("every.png") + "'");
    const int width = std::stoi(size), height = std::stoi(size.substr(size.find(' ') + 1));
    EXPECT_LE(std::int64_t(width) * height, 16 << 20);
}

// The install as a packager makes it: the desktop entry starts the
// installed program by its full path, the icon comes at every size and as
// a drawing, with the files distributions expect beside them.
TEST_F(CommandLineTest, TheInstallNamesItsProgramAndCarriesItsIcons) {
    const std::string build = fs::path(PIXVANE_BINARY).parent_path().string();
    const std::string prefix = dir.File("prefix");
    test::Capture("cmake --install '" + build + "' --prefix '" + prefix + "' >/dev/null 2>&1");
    const auto entry = test::ReadBytes(prefix + "/share/applications/pixvane.desktop");
    const std::string text(entry.begin(), entry.end());
    EXPECT_NE(text.find("\nExec=" + prefix + "/bin/pixvane %f\n"), std::string::npos) << text;
    for (const char* size : {"16", "24", "32", "48", "64", "128", "256", "512"}) {
        const std::string icon = prefix + "/share/icons/hicolor/" + size + "x" + size + "/apps/pixvane.png";
        EXPECT_EQ(test::Capture("identify -format %wx%h '" + icon + "' 2>&1"), std::string(size) + "x" + size);
    }
    EXPECT_TRUE(fs::exists(prefix + "/share/icons/hicolor/scalable/apps/pixvane.svg"));
    // What distributions check: the desktop entry, the AppStream metadata,
    // the manual page (every command and option of the help in it), the
    // shells' completions, the licences.
    EXPECT_NE(text.find("\nKeywords="), std::string::npos) << text;
    if (test::Capture("command -v desktop-file-validate").empty()) {
        ADD_FAILURE() << "desktop-file-validate is missing (scripts/setup.sh installs it)";
    } else {
        EXPECT_EQ(test::Capture("desktop-file-validate '" + prefix + "/share/applications/pixvane.desktop' 2>&1"), "");
    }
    const std::string metainfo = prefix + "/share/metainfo/io.github.pixvane.Pixvane.metainfo.xml";
    if (test::Capture("command -v appstreamcli").empty()) {
        ADD_FAILURE() << "appstreamcli is missing (scripts/setup.sh installs it)";
    } else {
        EXPECT_EQ(test::Capture("appstreamcli validate --no-net '" + metainfo + "' >/dev/null 2>&1; echo $?"), "0\n");
    }
    const std::string manual = prefix + "/share/man/man1/pixvane.1.gz";
    EXPECT_EQ(test::Capture("gzip -dc '" + manual + "' | groff -man -Tutf8 -ww -z 2>&1"), "");
    const std::string pageText = test::Capture("gzip -dc '" + manual + "'");
    const Result help = Pixvane({"--help"});
    for (std::size_t at = help.out.find("--"); at != std::string::npos; at = help.out.find("--", at + 2)) {
        const std::string option = help.out.substr(at, help.out.find_first_of(" ,;.]=:)\n", at) - at);
        std::string escaped;
        for (const char c : option) escaped += c == '-' ? "\\-" : std::string(1, c);
        EXPECT_NE(pageText.find(escaped), std::string::npos) << option << " is not in the manual page";
    }
    for (const char* command : {"icon", "set", "convert", "inspect", "extract"})
        EXPECT_NE(pageText.find(std::string(".B ") + command), std::string::npos) << command;
    EXPECT_TRUE(fs::exists(prefix + "/share/bash-completion/completions/pixvane"));
    EXPECT_TRUE(fs::exists(prefix + "/share/zsh/site-functions/_pixvane"));
    EXPECT_EQ(test::Capture("bash -n '" + prefix + "/share/bash-completion/completions/pixvane' 2>&1"), "");
    for (const char* licence : {"LICENSE", "NOTICE", "ImageMagick.txt"})
        EXPECT_TRUE(fs::exists(prefix + "/share/doc/pixvane/" + licence)) << licence;
    const Result installed = Pixvane({"--version"});
    EXPECT_EQ(test::Capture("'" + prefix + "/bin/pixvane' --version"), installed.out);
    // The window's program goes beside the commands', and the fast paths'
    // verdicts made by the build with both.
    EXPECT_TRUE(fs::exists(prefix + "/lib/pixvane/pixvane-window"));
    for (const char* verdicts : {"/pixvane.fast-paths", "/pixvane-window.fast-paths"})
        EXPECT_EQ(fs::exists(build + verdicts), fs::exists(prefix + "/lib/pixvane" + verdicts)) << verdicts;
}

// Folders given as absolute paths (as Nix and some distributions give
// them, the library folder often) are taken as they are; relative ones go
// under the prefix given at install time. The link on the PATH is relative
// and reaches the program; the desktop entry names the program where it is
// installed, without DESTDIR.
TEST_F(CommandLineTest, TheInstallTakesAbsoluteAndRelativeFolders) {
    const std::string script = std::string(PIXVANE_SOURCE_DIR) + "/cmake/InstallLinks.cmake";
    const std::string entry = std::string(PIXVANE_SOURCE_DIR) + "/src/resources/pixvane.desktop.in";
    const struct {
        const char* name;
        std::string prefix, bindir, libdir, datadir, destdir;
        std::string link, program, desktop;  // under destdir
    } cases[] = {
        {"relative", dir.File("rel"), "bin", "lib", "share", "", "../lib/pixvane/pixvane", dir.File("rel/bin/pixvane"),
         dir.File("rel/share/applications/pixvane.desktop")},
        {"absolute library folder", "/usr", "bin", "/usr/lib64", "share", dir.File("staged"),
         "../lib64/pixvane/pixvane", "/usr/bin/pixvane", "/usr/share/applications/pixvane.desktop"},
        {"all absolute", "/nix/store/x", "/nix/store/x/bin", "/nix/store/y/lib", "/nix/store/x/share",
         dir.File("nix"), "../../y/lib/pixvane/pixvane", "/nix/store/x/bin/pixvane",
         "/nix/store/x/share/applications/pixvane.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = "DESTDIR='" + c.destdir + "' cmake -DCMAKE_INSTALL_PREFIX='" + c.prefix +
                                    "' -DPIXVANE_BINDIR='" + c.bindir + "' -DPIXVANE_LIBDIR='" + c.libdir +
                                    "' -DPIXVANE_DATADIR='" + c.datadir + "' -DPIXVANE_DESKTOP_ENTRY='" + entry +
                                    "' -P '" + script + "' >/dev/null 2>&1; echo $?";
        EXPECT_EQ(test::Capture(command), "0\n");
        const std::string link = c.destdir + c.program;
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(link, error).string(), c.link);
        EXPECT_EQ((fs::path(link).parent_path() / c.link).lexically_normal(),
                  fs::path(c.destdir + (c.libdir[0] == '/' ? c.libdir : c.prefix + "/" + c.libdir) + "/pixvane/pixvane")
                      .lexically_normal());
        const auto desktop = test::ReadBytes(c.destdir + c.desktop);
        const std::string text(desktop.begin(), desktop.end());
        EXPECT_NE(text.find("\nExec=" + c.program + " %f\n"), std::string::npos) << text;
    }
}

// The window without a display it can open: one line naming the display,
// exit status 1, never Qt's abort.
TEST_F(CommandLineTest, TheWindowWithoutADisplaySaysSoInOneLine) {
    const std::string tail = "; start it from a desktop session\n";
    const struct {
        const char* display;
        std::string err;
    } cases[] = {
        {"", "pixvane: no graphical display (DISPLAY is not set)" + tail},
        {":99", "pixvane: no graphical display (no X server answers on :99)" + tail},
        {":65.5", "pixvane: no graphical display (no X server answers on :65.5)" + tail},
        {"localhost:91", "pixvane: cannot open the graphical display \"localhost:91\"" + tail},
        {"unix:91", "pixvane: cannot open the graphical display \"unix:91\"" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        const Result run = Pixvane({}, 20, {{"DISPLAY", c.display}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
    }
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
