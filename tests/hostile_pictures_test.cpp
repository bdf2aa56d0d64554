// Pictures made to hurt: what they may cost, and what the user is told.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "platform/WorkFolder.h"
#include "core/Stream.h"
#include "magick/ConvertCommand.h"
#include "icondef/IconDef.h"
#include "formats/Icns.h"
#include "formats/IccProfiles.h"
#include "support/WindowSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

void PutChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    auto put32 = [&png](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(v >> shift));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

// A 16 x 16 RGBA picture, with a compressed comment of `commentBytes`
// letters before its pixels when asked: a small file that inflates to
// hundreds of megabytes in a reader that keeps the text.
std::vector<std::uint8_t> SmallPng(std::size_t commentBytes) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(png, "IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 6, 0, 0, 0});
    if (commentBytes) {
        std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        const auto packed = Deflate(std::vector<std::uint8_t>(commentBytes, 'A'));
        text.insert(text.end(), packed.begin(), packed.end());
        PutChunk(png, "zTXt", text);
    }
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < 16; ++y) {
        raw.push_back(0);
        for (int x = 0; x < 16; ++x) raw.insert(raw.end(), {std::uint8_t(16 * x), std::uint8_t(16 * y), 200, std::uint8_t(x * y)});
    }
    PutChunk(png, "IDAT", Deflate(raw));
    PutChunk(png, "IEND", {});
    return png;
}

// A comment that inflates to 200 MB costs neither memory nor a changed
// pixel: the icon is the one of the same picture without it.
TEST(HostilePictures, AMetadataBombCostsWhatThePictureCosts) {
    test::TempDir dir;
    const std::string clean = dir.File("clean.png"), bomb = dir.File("bomb.png");
    test::WriteBytes(clean, SmallPng(0));
    test::WriteBytes(bomb, SmallPng(200u << 20));
    ASSERT_LT(fs::file_size(bomb), 300000u);
    const test::Result plain = test::Pixvane({"icon", clean, "-o", dir.File("clean.ico")});
    const test::Result hostile = test::Pixvane({"icon", bomb, "-o", dir.File("bomb.ico")}, 20);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(hostile.status, 0) << hostile.err;
    EXPECT_EQ(test::ReadBytes(dir.File("bomb.ico")), test::ReadBytes(dir.File("clean.ico")));
    // The comment read would add its 200 MB; the two threads' timing moves
    // either peak by some megabytes from run to run.
    EXPECT_LT(hostile.peakKilobytes, plain.peakKilobytes + 64 * 1024)
        << "clean " << plain.peakKilobytes << " KB, with the comment " << hostile.peakKilobytes << " KB";
    // Within the budget with room to spare: the library's colour reductions
    // (a 128 MB table each) take turns.
    EXPECT_LT(plain.peakKilobytes, 200 * 1024);
    EXPECT_LT(hostile.peakKilobytes, 250 * 1024);
}

std::vector<std::uint8_t> IconOf(const std::vector<std::uint8_t>& png);

// A colour profile whose header claims 2 GB, in a chunk of a few hundred
// bytes: a reader that believes it allocates the 2 GB. The picture costs
// what it costs without it, on its own and inside an .ico, with --srgb too.
TEST(HostilePictures, AProfileThatClaimsGigabytesCostsNothing) {
    test::TempDir dir;
    std::vector<std::uint8_t> profile = RgbProfile(SrgbSpace());
    profile[0] = 0x80, profile[1] = profile[2] = profile[3] = 0;
    std::vector<std::uint8_t> chunk{'s', 'R', 'G', 'B', 0, 0};
    const auto packed = Deflate(profile);
    chunk.insert(chunk.end(), packed.begin(), packed.end());
    const std::vector<std::uint8_t> clean = SmallPng(0);
    std::vector<std::uint8_t> hostile(clean.begin(), clean.begin() + 33);  // signature and IHDR
    PutChunk(hostile, "iCCP", chunk);
    hostile.insert(hostile.end(), clean.begin() + 33, clean.end());
    ASSERT_LT(hostile.size(), 4000u);
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> options;
    } cases[] = {{"claims.png", hostile, {}}, {"claims-srgb.png", hostile, {"--srgb"}}, {"claims.ico", IconOf(hostile), {}}};
    test::WriteBytes(dir.File("clean.png"), clean);
    ASSERT_EQ(test::Pixvane({"icon", dir.File("clean.png"), "-o", dir.File("clean.ico")}).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteBytes(dir.File(c.name), c.bytes);
        std::vector<std::string> arguments{"icon", dir.File(c.name), "-o", dir.File("out.ico")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const test::Result run = test::Pixvane(arguments, 20);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_LT(run.peakKilobytes, 250 * 1024);
        EXPECT_EQ(test::ReadBytes(dir.File("out.ico")), test::ReadBytes(dir.File("clean.ico")));
    }
}

// An .ICO file holding one PNG image.
std::vector<std::uint8_t> IconOf(const std::vector<std::uint8_t>& png) {
    TIconFileHeader header;
    auto [entry, image] = header.AddIcon();
    image->InitFromPng(*entry, 16, png);
    TMemoryStream stream;
    header.SaveToStream(stream);
    return stream.Bytes();
}

// An .ICO file of `count` entries that all point at one 256-pixel PNG image.
std::vector<std::uint8_t> IconSharingOne(const std::vector<std::uint8_t>& png, int count) {
    std::vector<std::uint8_t> b;
    auto put16 = [&b](std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
    put16(0), put16(1), put16(std::uint32_t(count));
    for (int i = 0; i < count; ++i) {
        b.insert(b.end(), {0, 0, 0, 0});
        put16(1), put16(32), put32(std::uint32_t(png.size())), put32(6 + 16 * std::uint32_t(count));
    }
    b.insert(b.end(), png.begin(), png.end());
    return b;
}

// An .ICO file of `count` copies of one PNG image of size x size pixels,
// `padding` bytes before each image (the directory's offsets say where).
std::vector<std::uint8_t> IconOfMany(const std::vector<std::uint8_t>& png, int size, int count, int padding = 0) {
    TIconFileHeader header;
    for (int i = 0; i < count; ++i) {
        auto [entry, image] = header.AddIcon();
        image->InitFromPng(*entry, size, png);
    }
    TMemoryStream stream;
    header.SaveToStream(stream);
    std::vector<std::uint8_t> bytes = stream.Bytes();
    if (padding == 0) return bytes;
    const std::size_t directory = 6 + 16 * std::size_t(count);
    std::vector<std::uint8_t> padded(bytes.begin(), bytes.begin() + std::ptrdiff_t(directory));
    for (int i = 0; i < count; ++i) {
        padded.insert(padded.end(), std::size_t(padding), 0);
        const std::uint32_t offset = std::uint32_t(padded.size());
        for (int b = 0; b < 4; ++b) padded[6 + 16 * std::size_t(i) + 12 + std::size_t(b)] = std::uint8_t(offset >> (8 * b));
        padded.insert(padded.end(), png.begin(), png.end());
    }
    return padded;
}

// A side x side one-bit grey PNG, all black: a few hundred bytes at most;
// its last row missing when `cut`.
std::vector<std::uint8_t> BlackPng(int side, bool cut = false) {
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint8_t hi = std::uint8_t(side >> 8), lo = std::uint8_t(side);
    PutChunk(png, "IHDR", {0, 0, hi, lo, 0, 0, hi, lo, 1, 0, 0, 0, 0});
    const std::size_t row = 1 + std::size_t(side + 7) / 8;
    PutChunk(png, "IDAT", Deflate(std::vector<std::uint8_t>(row * std::size_t(side - (cut ? 1 : 0)), 0)));
    PutChunk(png, "IEND", {});
    return png;
}
std::vector<std::uint8_t> TinyLargePng() { return BlackPng(256); }

// An .icns file of `count` elements of one type, each holding `png`.
std::vector<std::uint8_t> IcnsOfMany(const char* type, const std::vector<std::uint8_t>& png, int count) {
    TIcnsFile icns;
    for (int i = 0; i < count; ++i) icns.Elements.push_back({type, png});
    TMemoryStream stream;
    icns.SaveToStream(stream);
    return stream.Bytes();
}

// A GIF of `frames` one-pixel frames: a small file that takes a reader of
// every frame a long while.
std::vector<std::uint8_t> ManyFrameGif(int frames) {
    std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0x80, 0, 0, 0, 0, 255, 0, 255, 0};
    for (int i = 0; i < frames; ++i)
        gif.insert(gif.end(), {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0});
    gif.push_back(0x3b);
    return gif;
}

// Hostile files whatever their name or nesting, through each command and
// the window's load: each ends within its budget (5 s of processor time
// and 300 MB; 10 s for drawings) in a result or its message, and none
// draws a file of the user's that it names.
TEST(HostilePictures, EachEndsWithinItsBudgetWithItsMessage) {
    test::TempDir dir;
    const std::string red = dir.File("red.png");
    ASSERT_EQ(test::RunConvert("-size 20x20 xc:red '" + red + "'"), 0);
    const std::string svgLink = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                                "width=\"60\" height=\"20\"><image xlink:href=\"HREF\" width=\"60\" height=\"20\"/></svg>";
    auto text = [](std::string t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
    std::vector<std::uint8_t> hugePng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(hugePng, "IHDR", {0, 0, 0x3e, 0x80, 0, 0, 0x3e, 0x80, 8, 6, 0, 0, 0});
    PutChunk(hugePng, "IEND", {});
    std::string circles = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000\" height=\"4000\"><filter id=\"b\">"
                          "<feGaussianBlur stdDeviation=\"80\"/></filter>";
    for (int i = 0; i < 200; ++i)
        circles += "<circle cx=\"" + std::to_string(20 * i) + "\" cy=\"2000\" r=\"1500\" fill=\"blue\" filter=\"url(#b)\"/>";
    circles += "</svg>";
    const std::string warning = "refers to files outside it, which are not drawn";
    const std::string noise = dir.File("noise.png");
    ASSERT_EQ(test::RunConvert("-seed 5 -size 256x256 xc: -channel RGBA +noise Random '" + noise + "'"), 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        int status;          // of icon and convert
        std::string message;  // part of what standard error says
        int cpuSeconds = 5;
    } cases[] = {
        {"drawing.png", text(ReplaceAll(svgLink, "HREF", red)), 0, warning},
        {"relative.jpg", text(ReplaceAll(svgLink, "HREF", "red.png")), 0, warning},
        {"drawing.gif", text("push graphic-context\nviewbox 0 0 20 20\nimage over 0,0 20,20 \"" + red + "\"\npop graphic-context\n"),
         1, "drawing.gif\": the file is damaged, cut short, or not a picture"},
        {"script.png", text("<?xml version=\"1.0\"?>\n<image><read filename=\"" + red + "\"/><write filename=\"" +
                            dir.File("written.png") + "\"/></image>\n"),
         1, "script.png\": it is an XML or HTML document, not a picture"},
        {"bomb.ico", IconOf(SmallPng(400u << 20)), 0, ""},
        // The same bomb four bytes after the directory: images are found at
        // their offsets, and each is checked there.
        {"padded.ico", IconOfMany(SmallPng(400u << 20), 16, 1, 4), 0, ""},
        // A thousand 256-pixel images: only the one loaded is decoded.
        {"thousand.ico", IconOfMany(TinyLargePng(), 256, 1000), 0, ""},
        {"frames.gif", ManyFrameGif(5000), 0, ""},
        // Fifteen hundred entries pointing at one image: copied each, they
        // would take hundreds of megabytes.
        {"shared.ico", IconSharingOne(test::ReadBytes(noise), 1500), 1,
         "the icon file is damaged: an image announces sizes no file can hold"},
        {"large.svg", text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6000\" height=\"6000\"><rect width=\"6000\" "
                           "height=\"6000\" fill=\"blue\"/></svg>"),
         0, "", 10},
        {"blurred.svg", text(circles), -1, "", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        test::WriteBytes(file, c.bytes);
        ASSERT_LT(fs::file_size(file), 1u << 20);
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"icon", file, "-o", dir.File("out.ico")},
              std::vector<std::string>{"convert", file, dir.File("out.png")}}) {
            SCOPED_TRACE(arguments.front());
            fs::remove(dir.File("out.png"));
            const test::Result run = test::Pixvane(arguments, c.cpuSeconds);
            if (c.status >= 0) {
                EXPECT_EQ(run.status, c.status) << run.err;
            } else {
                // Drawn, or refused for taking too long: either ends in time.
                const bool refused = run.err.find("takes too long to draw") != std::string::npos;
                EXPECT_EQ(run.status, refused ? 1 : 0) << run.err;
            }
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_LT(run.peakKilobytes, 300 * 1024);
            if (arguments.front() == "convert" && run.status == 0) {
                // Nothing of the red file the drawing names came in.
                const auto rgba = test::MagickRgba(dir.File("out.png"));
                bool sawRed = false;
                for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
                    sawRed = sawRed || (rgba[i] > 200 && rgba[i + 1] < 60 && rgba[i + 3] > 200);
                EXPECT_FALSE(sawRed);
            }
        }
        EXPECT_FALSE(fs::exists(dir.File("written.png")));
    }
    // A bomb inside an icon makes the icon of the same icon without it.
    test::WriteBytes(dir.File("clean.ico"), IconOf(SmallPng(0)));
    ASSERT_EQ(test::Pixvane({"convert", dir.File("clean.ico"), dir.File("clean.png")}).status, 0);
    ASSERT_EQ(test::Pixvane({"convert", dir.File("bomb.ico"), dir.File("bomb.png")}).status, 0);
    EXPECT_EQ(test::MagickRgba(dir.File("bomb.png")), test::MagickRgba(dir.File("clean.png")));

    // Refused from what they announce, quickly, with what is wrong.
    test::WriteBytes(dir.File("huge.ico"), IconOf(hugePng));
    ASSERT_EQ(test::RunConvert("-size 300x300 xc:blue '" + dir.File("b300.png") + "'"), 0);
    struct Refusal {
        std::vector<std::string> arguments;
        std::string err;
    } refusals[] = {
        {{"inspect", dir.File("huge.ico"), "--sheet", dir.File("sheet.png")},
         "pixvane: " + dir.File("huge.ico") +
             ": image 0: a PNG image of 16000 x 16000 pixels is larger than an icon image can be (256 x 256)\n"},
        {{"convert", dir.File("b300.png"), dir.File("big.ico")},
         "pixvane: Cannot export to \"" + dir.File("big.ico") +
             "\": an .ICO image is at most 256 x 256 pixels, and the picture is 300 x 300\n"},
    };
    for (const Refusal& r : refusals) {
        const test::Result run = test::Pixvane(r.arguments, 5);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, r.err);
        EXPECT_LT(run.peakKilobytes, 300 * 1024);
    }

    // .icns files bounded by what their images hold, not what their types
    // promise: 300 PNG images of 1024 pixels under the 16-pixel type;
    // 4096 of them that each fail at their last row; 2048 64-pixel images,
    // read whole but drawn on a sheet only as far as it holds.
    test::WriteBytes(dir.File("lying.icns"), IcnsOfMany("icp4", BlackPng(1024), 300));
    test::WriteBytes(dir.File("failing.icns"), IcnsOfMany("ic10", BlackPng(1024, true), 4096));
    test::WriteBytes(dir.File("many.icns"), IcnsOfMany("icp6", BlackPng(64), 2048));
    ASSERT_LT(fs::file_size(dir.File("failing.icns")), 2u << 20);
    struct Bounded {
        std::vector<std::string> arguments;
        int status;
        std::string err;  // part of what standard error says
    } bounded[] = {
        {{"inspect", dir.File("lying.icns")}, 1, "the icon's images hold more than 32 million pixels in all"},
        {{"extract", dir.File("lying.icns"), "-o", dir.File("lying")}, 1, "more than 32 million pixels"},
        {{"convert", dir.File("failing.icns"), dir.File("failing.png")}, 1, "failing.icns\": ic10: "},
        {{"inspect", dir.File("many.icns"), "--sheet", dir.File("many.png")}, 0,
         "pixvane: warning: the proof sheet shows the first "},
    };
    for (const Bounded& b : bounded) {
        SCOPED_TRACE(b.arguments[0] + " " + b.arguments[1]);
        const test::Result run = test::Pixvane(b.arguments, 5);
        EXPECT_EQ(run.status, b.status) << run.err;
        EXPECT_NE(run.err.find(b.err), std::string::npos) << run.err;
        EXPECT_LT(run.peakKilobytes, 300 * 1024);
    }

    // A picture whose pixels the library's limits cannot hold at all: its
    // reader gives up without a reason, the header gives one.
    fs::create_directory(dir.File("policy"));
    test::WriteBytes(dir.File("policy/policy.xml"),
                     text("<policymap><policy domain=\"resource\" name=\"memory\" value=\"64MiB\"/>"
                          "<policy domain=\"resource\" name=\"map\" value=\"64MiB\"/>"
                          "<policy domain=\"resource\" name=\"disk\" value=\"256MiB\"/></policymap>"));
    std::vector<std::uint8_t> zeros{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(zeros, "IHDR", {0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 1, 0, 0, 0, 0});  // 10000 x 10000, one bit grey
    PutChunk(zeros, "IDAT", Deflate(std::vector<std::uint8_t>(10000 * (1 + 10000 / 8), 0)));
    PutChunk(zeros, "IEND", {});
    test::WriteBytes(dir.File("zeros.png"), zeros);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"icon", dir.File("zeros.png"), "-o", dir.File("zeros.ico")},
          std::vector<std::string>{"convert", dir.File("zeros.png"), dir.File("zeros.bmp")}}) {
        SCOPED_TRACE(arguments.front());
        const test::Result run = test::Pixvane(arguments, 5, {{"MAGICK_CONFIGURE_PATH", dir.File("policy")}});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(dir.File("zeros.png") + "': the picture of 10000 x 10000 pixels needs more than "
                               "ImageMagick's resource limits allow (memory 64 MiB, map 64 MiB, disk 256 MiB)"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(dir.File("zeros.ico")) || fs::exists(dir.File("zeros.bmp")));
    }
}

// A picture wider than the library's policy allows is said to be so, with
// where the limits are set, not to hold no picture.
TEST(HostilePictures, APictureOverThePolicysWidthSaysSo) {
    test::TempDir dir;
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(png, "IHDR", {0, 0, 0x9c, 0x40, 0, 0, 0, 8, 8, 2, 0, 0, 0});  // 40000 x 8, RGB
    PutChunk(png, "IDAT", Deflate(std::vector<std::uint8_t>(8 * (1 + 3 * 40000), 0)));
    PutChunk(png, "IEND", {});
    const std::string wide = dir.File("wide.png");
    test::WriteBytes(wide, png);
    const test::Result run = test::Pixvane({"icon", wide, "-o", dir.File("wide.ico")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("pixvane: Cannot read \"" + wide + "\": the picture is 40000 x 8 pixels, wider than "
                            "ImageMagick's policy allows (", 0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("policy.xml"), std::string::npos) << run.err;
}

// A picture the user may not read is said to be so, not to be empty.
TEST(HostilePictures, APictureThatMayNotBeReadIsNotCalledEmpty) {
    test::TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 16), out = dir.File("out.png");
    fs::permissions(logo, fs::perms::none);
    const std::string expected = "pixvane: Cannot read \"" + logo + "\": Permission denied\n";
    if (::geteuid() != 0) {
        const test::Result run = test::Pixvane({"convert", logo, out});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, expected);
        return;
    }
    // Root reads any file: the program runs as nobody.
    const std::string err = dir.File("err.txt");
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, 2) < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::execl(PIXVANE_BINARY, PIXVANE_BINARY, "convert", logo.c_str(), out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<std::uint8_t> said = test::ReadBytes(err);
    EXPECT_EQ(std::string(said.begin(), said.end()), expected);
}

// Damaged, empty and foreign inputs, exports that cannot be written:
// each ends in one plain line that names the user's file and what is
// wrong with it, never the library's own words or a file of ours.
TEST(HostilePictures, EachFailureSaysWhatIsWrongInPlainWords) {
    test::TempDir dir;
    auto put16 = [](std::vector<std::uint8_t>& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::vector<std::uint8_t>& b, std::uint32_t v) { put16(b, v & 0xffff), put16(b, v >> 16); };
    // One 16 x 16 32-bit bitmap entry: its height field and announced
    // length as given.
    auto icon = [&](std::int32_t height, std::uint32_t bytesInRes) {
        std::vector<std::uint8_t> b;
        put16(b, 0), put16(b, 1), put16(b, 1);
        b.insert(b.end(), {16, 16, 0, 0});
        put16(b, 1), put16(b, 32), put32(b, bytesInRes), put32(b, 22);
        put32(b, 40), put32(b, 16), put32(b, std::uint32_t(height)), put16(b, 1), put16(b, 32);
        for (int i = 0; i < 6; ++i) put32(b, 0);
        b.resize(b.size() + 16 * 16 * 4 + 64);
        return b;
    };
    std::vector<std::uint8_t> zeroPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PutChunk(zeroPng, "IHDR", {0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0, 0, 0});
    PutChunk(zeroPng, "IEND", {});
    // A JPEG 2000 image whose header reads and whose data is noise.
    ASSERT_EQ(test::RunConvert("-size 16x16 xc:red '" + dir.File("red.jp2") + "'"), 0);
    std::vector<std::uint8_t> badJp2 = test::ReadBytes(dir.File("red.jp2"));
    const std::vector<std::uint8_t> tile{0xff, 0x90};  // its first tile
    std::fill(std::search(badJp2.begin(), badJp2.end(), tile.begin(), tile.end()), badJp2.end(), 0x42);
    const std::string jpeg = dir.File("photo.jpg");
    ASSERT_EQ(test::RunConvert("-seed 1 -size 64x64 plasma: '" + jpeg + "'"), 0);
    const auto jpegBytes = test::ReadBytes(jpeg);
    const std::string logo = dir.File("logo.png");
    ASSERT_EQ(test::RunConvert("-size 16x16 xc:red '" + logo + "'"), 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> arguments;  // "@" stands for the file
        std::string err;                      // "@" stands for the file
    } cases[] = {
        {"empty.png", {}, {"convert", "@", dir.File("o.png")}, "Cannot read \"@\": the file is empty"},
        {"cut.jpg", {jpegBytes.begin(), jpegBytes.begin() + 600}, {"convert", "@", dir.File("o.png")},
         "Cannot read \"@\": the file is damaged, cut short, or not a picture"},
        {"negative.ico", icon(-32, 16 * 16 * 4 + 64 + 40), {"inspect", "@"},
         "@: the icon file is damaged: an image's sizes do not fit together"},
        {"negative.ico", icon(-32, 16 * 16 * 4 + 64 + 40), {"convert", "@", dir.File("o.png")},
         "Cannot read \"@\": the icon file is damaged: an image's sizes do not fit together"},
        {"four-gigabytes.ico", icon(32, 0xf0000000u), {"inspect", "@"},
         "@: the icon file is damaged: an image announces sizes no file can hold"},
        {"none.ico", {0, 0, 1, 0, 0, 0}, {"convert", "@", dir.File("o.png")}, "Cannot read \"@\": the icon file holds no image"},
        {"zero.icns", IcnsOfMany("ic08", zeroPng, 1), {"inspect", "@"},
         "@: image 0 (ic08): an image of 0 x 0 pixels holds no picture"},
        {"damaged-jp2.icns", IcnsOfMany("ic08", badJp2, 1), {"inspect", "@"},
         "@: image 0 (ic08): its JPEG 2000 image is damaged and cannot be decoded"},
        {"empty.icns", {'i', 'c', 'n', 's', 0, 0, 0, 8}, {"convert", "@", dir.File("o.png")},
         "\"@\": the icon holds no image"},
        {"out.yuv", {}, {"convert", logo, "@"},
         "Cannot write \"@\": ImageMagick's writer of that format failed without saying why (a program it calls, such "
         "as ffmpeg for video formats, may be missing)"},
        {"out.mat", {}, {"convert", logo, "@"}, "@: ImageMagick cannot write MAT files"},
    };
    // Version 6's YUV writer gives up without a word; version 7's writes.
    const bool yuvWriterFails = test::RunConvert("-size 2x2 xc:red '" + dir.File("probe.yuv") + "'") != 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments[0]);
        if (c.name == "out.yuv" && !yuvWriterFails) continue;
        const std::string file = dir.File(c.name);
        if (c.name.rfind("out.", 0) != 0) test::WriteBytes(file, c.bytes);
        std::vector<std::string> arguments = c.arguments;
        for (auto& a : arguments)
            if (a == "@") a = file;
        const test::Result run = test::Pixvane(arguments, 5);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pixvane: " + ReplaceAll(c.err, "@", file) + "\n");
        EXPECT_LT(run.peakKilobytes, 300 * 1024);
    }
    // Standard input: empty, or named twice.
    const test::Result empty = test::Pixvane({"icon", "-", "-o", dir.File("o.ico")}, 5);
    EXPECT_EQ(empty.err, "pixvane: standard input: it is empty\n");
    const test::Result twice = test::Pixvane({"icon", "-", "-o", dir.File("o.ico"), "--source", "16=-"}, 5);
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err.substr(0, twice.err.find('\n')), "pixvane: standard input (-) can be named once");
}

// Reads bounded while they read: a 300 MB drawing is refused from its size
// before it is read; 300 MB of zeros on standard input pass through a
// buffer to the disk, not into memory, and are refused as no picture.
TEST(HostilePictures, LargeInputsAreNotHeldWhole) {
    test::TempDir dir;
    const std::string svg = dir.File("large.svg");
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">";
    test::WriteBytes(svg, std::vector<std::uint8_t>(head.begin(), head.end()));
    fs::resize_file(svg, 300u << 20);  // the rest is a hole: nothing to write
    const test::Result drawing = test::Pixvane({"convert", svg, dir.File("out.png")}, 5);
    EXPECT_EQ(drawing.status, 1);
    EXPECT_EQ(drawing.err, "pixvane: Cannot draw \"" + svg + "\": a drawing of more than 64 MB is not read\n");
    EXPECT_LT(drawing.peakKilobytes, 100 * 1024);

    const std::string err = dir.File("err"), usage = dir.File("usage");
    const int status = std::system(("/usr/bin/time -f %M -o '" + usage + "' sh -c \"head -c 314572800 /dev/zero | '" +
                                    PIXVANE_BINARY + "' icon - -o '" + dir.File("out.ico") + "'\" 2>'" + err + "'")
                                       .c_str());
    EXPECT_NE(status, 0);
    const auto message = test::ReadBytes(err);
    EXPECT_EQ(std::string(message.begin(), message.end()),
              "pixvane: Cannot read \"standard input\": it is not a picture in a format ImageMagick reads\n");
    // time's last line is the peak in KB (a line about the exit status may
    // come first).
    const auto bytes = test::ReadBytes(usage);
    std::string peak(bytes.begin(), bytes.end());
    while (!peak.empty() && peak.back() == '\n') peak.pop_back();
    peak = peak.substr(peak.rfind('\n') == std::string::npos ? 0 : peak.rfind('\n') + 1);
    EXPECT_LT(std::stol(peak), 100 * 1024) << "KB at the peak";
}

struct HostileWindowTest : test::WindowFixture {};

// The window's load of a drawing under another name: drawn without what it
// links to, and the person told.
TEST_F(HostileWindowTest, ADrawingUnderARasterNameLoadsWithAWarning) {
    const std::string red = dir.File("red.png");
    ASSERT_EQ(test::RunConvert("-size 20x20 xc:red '" + red + "'"), 0);
    const std::string file = dir.File("drawing.png");
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                            "width=\"60\" height=\"20\"><image xlink:href=\"" + red + "\" width=\"60\" height=\"20\"/></svg>";
    test::WriteBytes(file, std::vector<std::uint8_t>(svg.begin(), svg.end()));
    LoadSource(file);
    ASSERT_EQ(ui->warnings.size(), 1u);
    EXPECT_EQ(ui->warnings[0].toStdString(),
              "the drawing \"" + file + "\" refers to files outside it, which are not drawn.");
    EXPECT_FALSE(ui->busyAtABox) << "the box came while input was being thrown away";
    EXPECT_EQ(form->ImageMain->Picture().Graphic()->Width(), 256);  // its longer side at 256 pixels
}

// libjpeg skips stray bytes and decodes the clean pixels: that warning
// loses nothing. A truncated JPEG still comes back as half a picture, and
// is refused.
TEST_F(HostileWindowTest, HarmlessWarningsLoadDamagingOnesDoNot) {
    const std::string clean = dir.File("clean.jpg");
    ASSERT_EQ(test::RunConvert("-seed 1 -size 64x48 plasma: '" + clean + "'"), 0);
    const auto bytes = test::ReadBytes(clean);
    const std::vector<std::uint8_t> dqt{0xff, 0xdb};
    const auto at = std::search(bytes.begin(), bytes.end(), dqt.begin(), dqt.end());
    ASSERT_NE(at, bytes.end());
    std::vector<std::uint8_t> stray(bytes.begin(), at);
    stray.insert(stray.end(), {0, 0});
    stray.insert(stray.end(), at, bytes.end());
    test::WriteBytes(dir.File("stray.jpg"), stray);
    LoadSource(dir.File("stray.jpg"));
    const auto shown = test::MagickRgba(Work("tmpload.png"));
    LoadSource(clean);
    EXPECT_EQ(shown, test::MagickRgba(Work("tmpload.png")));

    test::WriteBytes(dir.File("cut.jpg"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() * 2 / 3));
    ui->answers.push_back(dir.File("cut.jpg"));
    form->Run([this] { form->ButtonLoadImageClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0].toStdString(), "Cannot read \"" + dir.File("cut.jpg") + "\": the file is damaged, cut short, or not a picture.");
}

// A conversion that runs out of memory, on the thread that runs it: the
// command ends with the box, the window goes on.
TEST_F(HostileWindowTest, RunningOutOfMemoryIsSaidSo) {
    LoadSource(test::MakeLogo(dir.File("logo.png"), 40));
    magick->duringConvert = [] { throw std::bad_alloc(); };
    form->Run([this] { form->BitBtnCreateClick(); });
    ASSERT_EQ(ui->errors.size(), 1u);
    EXPECT_EQ(ui->errors[0], "Out of memory.");
    EXPECT_FALSE(ui->busyAtABox);
    magick->duringConvert = nullptr;
    form->Run([this] { form->BitBtnCreateClick(); });
    EXPECT_EQ(ui->errors.size(), 1u);
    EXPECT_FALSE(form->SlotImage(5, 4)->Picture().Empty());
}

// What windows killed before left in the work folder: gone once a window
// holds the folder, whatever their process numbers (another PID namespace
// may reuse them); this run's own, folders, links' targets and other files
// stay.
TEST(Leftovers, AHeldWorkFolderLosesOnlyTheTemporaryFilesOfEarlierWindows) {
    test::TempDir dir;
    const std::string mine = ".pixvane-" + std::to_string(getpid()) + "-1-tmp.png";
    const std::string running = ".pixvane-1-2-tmp.png";
    const std::string dead = ".pixvane-99999999-3-tmpdest48_7.png";
    const std::string deadFolder = ".pixvane-99999999-Ab12Cd";
    for (const std::string& name : {mine, running, dead, std::string("tmp.png"), std::string(".pixvane-x-1")})
        test::WriteBytes(dir.File(name), {1});
    fs::create_directory(dir.File(deadFolder));
    test::WriteBytes(dir.File(deadFolder + "/picture.html"), {1});
    test::WriteBytes(dir.File("target"), {1});
    fs::create_symlink(dir.File("target"), dir.File(".pixvane-99999999-4-link"));
    const std::string folder = dir.Path().string() + "/";
    ASSERT_EQ(ClaimWorkDir(folder), folder);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.Path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{mine, "tmp.png", ".pixvane-x-1", deadFolder, "target", ".pixvane.lock"}));
    EXPECT_TRUE(fs::exists(dir.File(deadFolder + "/picture.html")));
}

}  // namespace
}  // namespace pixvane
