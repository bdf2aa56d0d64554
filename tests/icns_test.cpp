// The macOS icon file: written by `pixvane icon -o X.icns` from the same
// renditions as the .ICO's PNG images, read back by Pillow and libicns;
// read by inspect and the load, also in the old run-length types and in
// JPEG 2000; malformed files refused before anything large is allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "magick/Jpeg2000Decoder.h"
#include "formats/Icns.h"
#include "picture/PngImage.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

using test::Pixvane;
using test::Result;

TIcnsFile ReadIcns(const std::string& file) {
    TMemoryStream stream(test::ReadBytes(file));
    TIcnsFile icns;
    icns.LoadFromStream(stream);
    return icns;
}

std::vector<std::string> Types(const TIcnsFile& icns) {
    std::vector<std::string> types;
    for (const auto& e : icns.Elements) types.push_back(e.Type);
    return types;
}

// Pillow's decode of every image: "<pixels>-<scale>" -> RGBA.
std::map<std::string, std::vector<std::uint8_t>> PillowImages(const std::string& icns, const fs::path& folder) {
    fs::create_directories(folder);
    test::Capture("/usr/bin/python3 '" PIXVANE_SOURCE_DIR "/tests/readers/pillow_icns.py' '" + icns + "' '" +
                  folder.string() + "' 2>&1");
    std::map<std::string, std::vector<std::uint8_t>> images;
    for (const auto& file : fs::directory_iterator(folder))
        images[file.path().stem().string()] = test::ReadBytes(file.path().string());
    return images;
}

struct IcnsTest : ::testing::Test {
    void SetUp() override { InstallJpeg2000Decoder(); }
    test::TempDir dir;

    // What the library's rendition of the picture at n pixels holds: the
    // picture as the program imports it, then "-matte -resize nxn!".
    std::vector<std::uint8_t> Rendition(const std::string& picture, int n) {
        const std::string imported = dir.File("imported.png");
        if (!fs::exists(imported)) {
            EXPECT_EQ(Pixvane({"convert", picture, imported}).status, 0);
        }
        const std::string out = dir.File("expected-" + std::to_string(n) + ".png");
        EXPECT_EQ(test::RunConvert("'" + imported + "' -matte -resize " + std::to_string(n) + "x" + std::to_string(n) +
                                   "! '" + out + "'"),
                  0);
        return test::MagickRgba(out);
    }
};

TEST_F(IcnsTest, EveryImageIsTheRenditionAsPillowAndLibicnsReadIt) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 600);
    const std::string output = dir.File("app.icns");
    const Result run = Pixvane({"icon", logo, "-o", output});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const TIcnsFile icns = ReadIcns(output);
    // 16 and 32 as run-length RGB with an 8-bit mask, as Apple's tools
    // wrote them for years and Finder's list view draws right; the rest PNG.
    EXPECT_EQ(Types(icns), (std::vector<std::string>{"is32", "s8mk", "il32", "l8mk", "icp6", "ic07", "ic08", "ic09",
                                                     "ic10", "ic11", "ic12", "ic13", "ic14"}));
    std::map<int, std::vector<std::uint8_t>> expected;
    for (int n : {16, 32, 64, 128, 256, 512, 1024}) expected[n] = Rendition(logo, n);
    for (const TIcnsImage& image : ListIcnsImages(icns)) {
        SCOPED_TRACE(image.type);
        EXPECT_EQ(image.storage, image.type == "is32" || image.type == "il32" ? IcnsStorage::Rle : IcnsStorage::Png);
        EXPECT_EQ(DecodeIcnsImage(icns, image).pixels, expected.at(image.size));
    }
    // Pillow: every size at both scales it knows.
    const auto pillow = PillowImages(output, dir.Path() / "pillow");
    const std::vector<std::string> keys{"16-1", "32-1", "32-2", "64-1", "64-2", "128-1",
                                        "256-1", "256-2", "512-1", "512-2", "1024-2"};
    ASSERT_EQ(pillow.size(), keys.size());
    for (const std::string& key : keys) {
        SCOPED_TRACE("Pillow " + key);
        ASSERT_TRUE(pillow.count(key));
        EXPECT_EQ(pillow.at(key), expected.at(std::stoi(key)));
    }
    // libicns (Debian's 0.8.1) reads the run-length types and the 256, 512
    // and 1024 types of the new ones; it lists the others without reading
    // them.
    const fs::path extracted = dir.Path() / "icns2png";
    fs::create_directory(extracted);
    test::Capture("icns2png -x -o '" + extracted.string() + "' '" + output + "' >/dev/null 2>&1");
    for (int n : {16, 32, 256, 512, 1024}) {
        SCOPED_TRACE("icns2png " + std::to_string(n));
        const std::string file = (extracted / ("app_" + std::to_string(n) + "x" + std::to_string(n) + "x32.png")).string();
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(test::MagickRgba(file), expected.at(n));
    }
    const std::string listing = test::Capture("icns2png -l '" + output + "' 2>&1");
    for (const std::string& type : Types(icns)) EXPECT_NE(listing.find("'" + type + "'"), std::string::npos) << type;
}

// Sizes and per-size pictures, as for the .ICO; a small picture gives the
// sizes up to twice its own, saying which it leaves out.
TEST_F(IcnsTest, SizesSourcesAndSmallPictures) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 100);
    const std::string art = test::MakeLogo(dir.File("art16.png"), 16);
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> types;
        std::string err;
    } cases[] = {
        {{}, {"is32", "s8mk", "il32", "l8mk", "icp6", "ic07", "ic11", "ic12"},
         "pixvane: " + logo + " is 100 x 100 pixels: no image of 256, 512, 1024 pixels is written (a picture gives "
                              "sizes up to twice its own)\n"},
        {{"--sizes", "32,16"}, {"is32", "s8mk", "il32", "l8mk", "ic11"}, ""},
        {{"--sizes", "16,64", "--source", "16=" + art}, {"is32", "s8mk", "icp6", "ic12"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options.back());
        const std::string output = dir.File("small.icns");
        std::vector<std::string> arguments{"icon", logo, "-o", output};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Result run = Pixvane(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Types(ReadIcns(output)), c.types);
    }
    // The 16 px image of the last case came from its own picture.
    const TIcnsFile icns = ReadIcns(dir.File("small.icns"));
    const RgbaImage own = DecodeIcnsImage(icns, ListIcnsImages(icns).front());
    fs::remove(dir.File("imported.png"));
    EXPECT_EQ(own.pixels, Rendition(art, 16));
}

TEST_F(IcnsTest, UsageErrors) {
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 64);
    const std::string out = dir.File("x.icns");
    struct Case {
        std::vector<std::string> arguments;
        std::string firstLine;
    } cases[] = {
        {{"icon", logo, "-o", out, "--depths", "32"}, "pixvane: --depths does not go with .icns"},
        {{"icon", logo, "-o", out, "--png", "256"}, "pixvane: --png does not go with .icns"},
        {{"icon", logo, "-o", out, "--sizes", "48"}, "pixvane: --sizes: 48 is not allowed"},
        {{"icon", logo, "-o", out, "--source", "48=" + logo}, "pixvane: --source 48: the icon has no image of that size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine);
        const Result run = Pixvane(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.firstLine);
    }
    EXPECT_FALSE(fs::exists(out));
}

// The public sample files: every image as Pillow decodes it (PNG, the old
// run-length types with their masks, JPEG 2000), listed by inspect, drawn
// on its sheet; the load takes the largest.
TEST_F(IcnsTest, PublicSamplesReadAsPillowReadsThem) {
    const fs::path root = test::TestData("icns");
    PIXVANE_REQUIRE_TESTDATA(root);
    for (const char* name : {"pillow.icns", "pillow2.icns", "pillow3.icns"}) {
        SCOPED_TRACE(name);
        const std::string file = (root / name).string();
        const TIcnsFile icns = ReadIcns(file);
        const auto pillow = PillowImages(file, dir.Path() / name);
        ASSERT_FALSE(pillow.empty());
        // Each of Pillow's images is one of ours of that size, pixel for pixel.
        std::vector<std::uint8_t> largest;
        int largestSide = 0;
        for (const auto& [key, pixels] : pillow) {
            const int side = std::stoi(key);
            bool found = false;
            for (const TIcnsImage& image : ListIcnsImages(icns))
                if (image.size == side) found = found || DecodeIcnsImage(icns, image).pixels == pixels;
            EXPECT_TRUE(found) << key;
            if (side > largestSide) largestSide = side, largest = pixels;
        }
        const Result inspect = Pixvane({"inspect", file, "--sheet", dir.File("sheet.png")});
        ASSERT_EQ(inspect.status, 0) << inspect.err;
        EXPECT_EQ(std::size_t(std::count(inspect.out.begin(), inspect.out.end(), '\n')), ListIcnsImages(icns).size());
        const std::string size = test::Capture("identify -format %wx%h '" + dir.File("sheet.png") + "'");
        EXPECT_LE(std::stoi(size), 2100) << size;
        const Result load = Pixvane({"convert", file, dir.File("largest.png")});
        ASSERT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(test::MagickRgba(dir.File("largest.png")), largest);
    }
    const Result listed = Pixvane({"inspect", (root / "pillow2.icns").string()});
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "0: is32, 16x16, RLE, 678 bytes, transparent pixels");
}

// Malformed files end in a message, quickly and in little memory, whatever
// they announce.
TEST_F(IcnsTest, MalformedFilesAreRefusedBeforeTheyAllocate) {
    auto be32 = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    };
    auto file = [&](const std::string& type, std::uint32_t length, std::vector<std::uint8_t> data, std::uint32_t total = 0) {
        std::vector<std::uint8_t> bytes{'i', 'c', 'n', 's'};
        const auto t = be32(total ? total : 16 + std::uint32_t(data.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        bytes.insert(bytes.end(), type.begin(), type.end());
        const auto l = be32(length);
        bytes.insert(bytes.end(), l.begin(), l.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    };
    // A PNG header that claims 16000 x 16000 pixels, and nothing after it.
    std::vector<std::uint8_t> hugePng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {16000u, 16000u}) {
        const auto b = be32(v);
        hugePng.insert(hugePng.end(), b.begin(), b.end());
    }
    hugePng.insert(hugePng.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"header past the end", file("ic08", 8, {}, 0x7fffffff), "the file ends before the icon does"},
        {"element past the end", file("ic08", 0xfffffff0, {1, 2, 3}), "the element \"ic08\" runs past the end of the icon"},
        {"element shorter than its header", file("ic08", 4, {}), "the element \"ic08\" runs past the end of the icon"},
        {"huge PNG", file("ic10", 8 + std::uint32_t(hugePng.size()), hugePng),
         "image 0 (ic10): an image of 16000 x 16000 pixels is larger than an icon image can be (1024 pixels a side)"},
        {"run-length data cut short", file("is32", 10, {0x7f, 1}), "image 0 (is32): the run-length data ends before the image does"},
        {"run past the image", file("is32", 12, {0xff, 1, 0xff, 1}), "image 0 (is32): the run-length data holds more pixels than the image"},
        {"mask of another size", [&] {
             auto bytes = file("is32", 8 + 768, std::vector<std::uint8_t>(768, 7), 16 + 768 + 8 + 10);
             const auto mask = file("s8mk", 18, std::vector<std::uint8_t>(10, 255));
             bytes.insert(bytes.end(), mask.begin() + 8, mask.end());
             return bytes;
         }(),
         "image 0 (is32): the mask s8mk does not fit its image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("bad.icns");
        test::WriteBytes(path, c.bytes);
        const Result run = Pixvane({"inspect", path}, 5);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pixvane: " + path + ": " + c.error + "\n");
        EXPECT_LT(run.peakKilobytes, 300 * 1024);
    }
    const fs::path oom = test::TestData("icns/oom-8ed3316a4109213ca96fb8a256a0bfefdece1461.icns");
    PIXVANE_REQUIRE_TESTDATA(oom);
    for (const auto& arguments : {std::vector<std::string>{"inspect", oom.string()},
                                  std::vector<std::string>{"convert", oom.string(), dir.File("oom.png")}}) {
        const Result run = Pixvane(arguments, 5);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the file ends before the icon does"), std::string::npos) << run.err;
        EXPECT_LT(run.peakKilobytes, 300 * 1024);
    }
}

// A JPEG 2000 image is sized from its code stream before it is decoded.
// The 16 x 16 run-length image ("is32") as a reader decodes it, from an
// element with the given bytes and an opaque mask.
RgbaImage DecodeIs32(const std::vector<std::uint8_t>& bytes) {
    TIcnsFile file;
    file.Elements = {{"is32", bytes}, {"s8mk", std::vector<std::uint8_t>(256, 255)}};
    const std::vector<TIcnsImage> images = ListIcnsImages(file);
    EXPECT_EQ(images.size(), 1u);
    return DecodeIcnsImage(file, images.at(0));
}

// A run-length stream may be exactly as long as the image stored without
// compression (768 bytes for 16 x 16); one that is a whole run-length
// stream is read as one, and the writer never makes one that long.
TEST(IcnsRunLength, StreamsAsLongAsTheUncompressedImage) {
    // Each channel: 124 literal bytes, a run of 4, then 128 literal bytes:
    // 256 bytes for 256 pixels.
    std::vector<std::uint8_t> coded, expected(256 * 4, 255);
    for (int channel = 0; channel < 3; ++channel) {
        std::vector<std::uint8_t> values;
        coded.push_back(123);
        for (int i = 0; i < 124; ++i) coded.push_back(std::uint8_t(i * 2 + channel)), values.push_back(coded.back());
        coded.push_back(4 + 125);
        coded.push_back(std::uint8_t(200 + channel));
        values.insert(values.end(), 4, std::uint8_t(200 + channel));
        coded.push_back(127);
        for (int i = 0; i < 128; ++i) coded.push_back(std::uint8_t(255 - i - channel)), values.push_back(coded.back());
        for (std::size_t i = 0; i < 256; ++i) expected[4 * i + std::size_t(channel)] = values[i];
    }
    ASSERT_EQ(coded.size(), 768u);
    EXPECT_EQ(DecodeIs32(coded).pixels, expected) << "a whole run-length stream of 768 bytes";
    // Not a whole run-length stream (0x7f asks for 128 literal bytes, and
    // the last asks for more than there are): stored without compression.
    const std::vector<std::uint8_t> raw(768, 0x7f);
    std::vector<std::uint8_t> rawExpected(256 * 4, 255);
    for (std::size_t i = 0; i < 256; ++i) std::fill_n(&rawExpected[4 * i], 3, 0x7f);
    EXPECT_EQ(DecodeIs32(raw).pixels, rawExpected) << "768 bytes that are no run-length stream";

    // Pictures whose plain packing comes to 768 bytes (about one in
    // fifteen of these): the writer's stream is of another length and
    // reads back as the picture.
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int picture = 0; picture < 300; ++picture) {
        RgbaImage image;
        image.width = image.height = 16;
        image.pixels.assign(256 * 4, 255);
        // Runs of random lengths among random bytes, as in a small logo.
        for (std::size_t i = 0; i < 256;) {
            const std::size_t length = 1 + next() % (picture % 7 + 1);
            const std::uint32_t colour = next();
            for (std::size_t k = 0; k < length && i < 256; ++k, ++i)
                for (int c = 0; c < 3; ++c) image.pixels[4 * i + std::size_t(c)] = std::uint8_t(colour >> (8 * c));
        }
        const std::vector<std::uint8_t> packed = PackIcnsRgb(image);
        EXPECT_NE(packed.size(), 768u) << "picture " << picture;
        EXPECT_EQ(DecodeIs32(packed).pixels, image.pixels) << "picture " << picture;
    }
}

TEST(Jpeg2000, SizeComesFromTheCodeStream) {
    test::TempDir dir;
    ASSERT_EQ(test::RunConvert("-size 40x24 gradient:red-blue '" + dir.File("a.jp2") + "'"), 0);
    ASSERT_EQ(test::RunConvert("-size 40x24 gradient:red-blue '" + dir.File("a.j2k") + "'"), 0);
    for (const char* name : {"a.jp2", "a.j2k"}) {
        const auto bytes = test::ReadBytes(dir.File(name));
        EXPECT_EQ(Jpeg2000Size(bytes), (std::pair<std::uint32_t, std::uint32_t>{40, 24})) << name;
        EXPECT_EQ(Jpeg2000Size(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20)),
                  (std::pair<std::uint32_t, std::uint32_t>{0, 0}))
            << name;
    }
}

}  // namespace
}  // namespace pixvane
