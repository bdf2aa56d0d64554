// The three views of a decoded PNG, checked byte for byte on PngSuite
// against libpng's own expanding transforms (and the gamma formula for the
// files with a gAMA chunk), and the refusal of every corrupt file.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <functional>
#include <algorithm>
#include <map>

#include "icondef/IconDef.h"
#include "picture/PngImage.h"
#include "picture/SmallPng.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

namespace fs = std::filesystem;

// What libpng gives for a file: 8-bit RGB(A) samples before any gamma, the
// file's gAMA, and its header.
struct Reference {
    // Type and depth are those stored in the file, not those of the expanded samples. The types
    // are PNG's codes: 0 grey, 2 RGB, 3 indexed, 4 grey with alpha, 6 RGB with alpha.
    int width = 0, height = 0, colorType = 0, bitDepth = 0, channels = 0;
    double gamma = 0;  // gAMA x 100000, 0 when absent
    // Entries in the PLTE chunk, 0 when there is none. Truecolour files may carry one too.
    int paletteSize = 0;
    std::vector<std::uint8_t> rgb;  // channels a pixel: RGB or RGBA
};

Reference ReadReference(const std::string& file) {
    Reference ref;
    FILE* fp = std::fopen(file.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, where setjmp then returns non-zero. The branch
    // frees the reader and closes the file before it throws.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        throw std::runtime_error("libpng refused " + file);
    }
    png_init_io(png, fp);
    png_read_info(png, info);
    // Header values are read before the transforms are applied; after png_read_update_info the
    // depth and type would describe the expanded output instead.
    ref.width = png_get_image_width(png, info);
    ref.height = png_get_image_height(png, info);
    ref.colorType = png_get_color_type(png, info);
    ref.bitDepth = png_get_bit_depth(png, info);
    png_fixed_point g = 0;
    if (png_get_gAMA_fixed(png, info, &g)) ref.gamma = g;
    png_colorp palette;
    if (png_get_PLTE(png, info, &palette, &ref.paletteSize) == 0) ref.paletteSize = 0;
    // These calls bring palette, low-depth grey and plain grey files to 8-bit RGB, so one
    // comparison loop serves all colour types.
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
    // Keeps the high byte of a 16-bit sample without rounding: 0x12ff becomes 0x12.
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Asked for after the update, when it counts the expanded channels. The row size below depends
    // on the same order.
    ref.channels = png_get_channels(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    ref.rgb.resize(rowBytes * ref.height);
    std::vector<png_bytep> rows(ref.height);
    // The rows point into one block with no gaps, so pixel x of row y starts at (y * width + x) *
    // channels.
    for (int y = 0; y < ref.height; ++y) rows[y] = ref.rgb.data() + y * rowBytes;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return ref;
}

// Corrects for a display gamma of 2.2, with g being the file's gamma times 100000. For g = 100000
// the exponent is 1 / 2.2 and 128 becomes 186; for 45455 it is almost exactly 1 and nothing
// changes. Zero means that the file has no gAMA chunk.
std::uint8_t Gamma(std::uint8_t v, double g) {
    if (g == 0) return v;
    return static_cast<std::uint8_t>(std::lround(255.0 * std::pow(v / 255.0, 100000.0 / (2.2 * g))));
}

// The depth a view should have: 24 for colour, 8 for grey with alpha or 16-bit grey, otherwise the
// file's own. Two bits are widened to 4, so the answer is 1, 4, 8 or 24.
int ExpectedBits(const Reference& ref) {
    if (ref.colorType == 2 || ref.colorType == 6) return 24;
    if (ref.colorType == 4 || ref.bitDepth == 16) return 8;
    return ref.bitDepth == 2 ? 4 : ref.bitDepth;
}

// Pixels are packed from the high bits down. With 4 bits and the bytes 0x01 0x20, x = 2 starts at
// bit 8, so byte 1 is shifted right by 4 and gives 2. Depths of 1, 4 and 8 divide a byte evenly,
// so a value never crosses into the next one.
unsigned ValueAt(std::span<const std::uint8_t> row, int x, int bits) {
    const int bit = x * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

void ExpectViewsMatch(const fs::path& file) {
    SCOPED_TRACE(file.filename().string());
    const Reference ref = ReadReference(file.string());
    const TPngImage png(test::ReadBytes(file.string()));
    const int bits = ExpectedBits(ref);
    ASSERT_EQ(png.BitsPerPixel(), bits);
    ASSERT_EQ(png.HasAlpha(), ref.colorType == 4 || ref.colorType == 6);
    const auto table = png.ColorTable();
    const std::size_t rowSize = AlignedRowSize(ref.width, bits);
    for (int y = 0; y < ref.height; ++y) {
        const auto row = png.ColorRow(y);
        ASSERT_EQ(row.size(), rowSize);
        // Starts at the first byte that holds no pixel data: 3 pixels of 4 bits take 12 bits,
        // rounded up to 2 bytes, so bytes 2 and 3 must be zero.
        for (std::size_t i = (std::size_t(ref.width) * bits + 7) / 8; i < rowSize; ++i)
            ASSERT_EQ(row[i], 0) << "fill byte " << i << " of row " << y;
        // The bits of the last byte past the last pixel are clear too.
        const int usedBits = ref.width * bits % 8;
        // In the same example 12 % 8 = 4 bits of the last byte are used, and the mask 0x0f tests
        // the other four.
        if (usedBits) {
            ASSERT_EQ(row[ref.width * bits / 8] & ((1u << (8 - usedBits)) - 1), 0u) << "row " << y;
        }
        for (int x = 0; x < ref.width; ++x) {
            const std::uint8_t* expected = &ref.rgb[(std::size_t(y) * ref.width + x) * ref.channels];
            std::uint8_t blue, green, red;
            // A 24-bit row holds the colours themselves, blue first. At lower depths it holds
            // indexes into a table of four-byte entries: blue, green, red and a zero.
            if (bits == 24) {
                blue = row[3 * x], green = row[3 * x + 1], red = row[3 * x + 2];
            } else {
                const unsigned index = ValueAt(row, x, bits);
                ASSERT_LT(index, 256u);
                ASSERT_EQ(table[4 * index + 3], 0);
                blue = table[4 * index], green = table[4 * index + 1], red = table[4 * index + 2];
            }
            // Gamma applies to the colours alone; alpha is compared below as the file stores it.
            ASSERT_EQ(red, Gamma(expected[0], ref.gamma)) << "x " << x << " y " << y;
            ASSERT_EQ(green, Gamma(expected[1], ref.gamma)) << "x " << x << " y " << y;
            ASSERT_EQ(blue, Gamma(expected[2], ref.gamma)) << "x " << x << " y " << y;
            if (png.HasAlpha()) {
                // The earlier check allows alpha for types 4 and 6 only, and for those the
                // reference has a fourth channel to read.
                ASSERT_EQ(png.AlphaRow(y)[x], expected[3]) << "x " << x << " y " << y;
            }
        }
    }
    // Entries that the picture does not define are zero.
    int defined = ref.colorType == 3 ? ref.paletteSize
                  : (ref.colorType == 0 || ref.colorType == 4) ? (bits == 24 ? 0 : 1 << std::min(ref.bitDepth, 8))
                                                               : ref.paletteSize;
    // A 2-bit grey file defines 4 entries although its rows are widened to 4 bits. A 16-bit grey
    // one defines 1 << 8 = 256, which leaves nothing to check. Other types count the entries of
    // their PLTE chunk.
    for (int n = defined; n < 256; ++n)
        ASSERT_EQ(table[4 * n] | table[4 * n + 1] | table[4 * n + 2] | table[4 * n + 3], 0) << "entry " << n;
}

std::vector<fs::path> SuiteFiles(bool corrupt) {
    std::vector<fs::path> files;
    const auto root = test::TestData("pngsuite");
    // An absent folder gives an empty list, which the callers turn into a skipped test.
    if (root.empty() || !fs::exists(root)) return files;
    // PngSuite names its corrupt files with a leading x, so comparing that test with the flag
    // selects either group.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".png" && (entry.path().filename().string()[0] == 'x') == corrupt)
            files.push_back(entry.path());
    // Directory order differs between systems; sorting keeps the order of failures the same.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(PngViews, EveryValidPngSuiteFileMatchesLibpng) {
    const auto files = SuiteFiles(false);
    if (files.empty()) GTEST_SKIP() << "PngSuite not found in ../shared/testdata; skipped";
    for (const auto& file : files) ExpectViewsMatch(file);
}

TEST(PngViews, EveryCorruptPngSuiteFileIsRefused) {
    const auto files = SuiteFiles(true);
    if (files.empty()) GTEST_SKIP() << "PngSuite not found in ../shared/testdata; skipped";
    for (const auto& file : files) {
        try {
            TPngImage png(test::ReadBytes(file.string()));
            // Reached only when the constructor did not throw. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << file.filename() << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Invalid PNG picture: ", 0), 0u) << error.what();
        }
    }
}

TEST(PngViews, InterlacedFilesGiveTheSameViews) {
    const auto root = test::TestData("pngsuite");
    PIXVANE_REQUIRE_TESTDATA(root);
    int pairs = 0;
    for (const auto& interlaced : SuiteFiles(false)) {
        const std::string name = interlaced.filename().string();
        if (name.rfind("basi", 0) != 0) continue;
        // PngSuite holds the same picture twice, as in basi0g01.png with interlacing and
        // basn0g01.png without; the part after the fourth letter is shared.
        const fs::path plain = root / ("basn" + name.substr(4));
        if (!fs::exists(plain)) continue;
        const TPngImage a(test::ReadBytes(interlaced.string())), b(test::ReadBytes(plain.string()));
        for (int y = 0; y < a.Height(); ++y) {
            ASSERT_TRUE(std::ranges::equal(a.ColorRow(y), b.ColorRow(y))) << name << " row " << y;
            if (a.HasAlpha()) {
                ASSERT_TRUE(std::ranges::equal(a.AlphaRow(y), b.AlphaRow(y))) << name;
            }
        }
        EXPECT_TRUE(std::ranges::equal(a.ColorTable(), b.ColorTable())) << name;
        ++pairs;
    }
    // Without this the test would pass even if no pair had been found and nothing compared.
    EXPECT_GT(pairs, 10);
}

// Small pictures written here, where the expected bytes are plain to see.
TEST(PngViews, HandMadePictures) {
    // 3 x 2 indexed, 4 bits: rows of 2 bytes, filled to 4.
    PngPixels indexed{3, 2, 3, 4, {0, 1, 2, 2, 1, 0}, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {0}};
    // Samples 0, 1, 2 pack into 0x01 0x20, the last four bits being unused, and 2, 1, 0 into 0x21
    // 0x00.
    const TPngImage a(EncodePng(indexed));
    EXPECT_EQ(a.BitsPerPixel(), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(a.ColorRow(0).begin(), a.ColorRow(0).end()),
              (std::vector<std::uint8_t>{0x01, 0x20, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(a.ColorRow(1).begin(), a.ColorRow(1).end()),
              (std::vector<std::uint8_t>{0x21, 0x00, 0, 0}));
    // The palette is red, green, blue. Each entry comes out as blue, green, red, zero, so red
    // reads 0, 0, 255, 0; the fourth entry is not defined and stays zero.
    const auto table = a.ColorTable();
    EXPECT_EQ(std::vector<std::uint8_t>(table.begin(), table.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_THROW(a.AlphaRow(0), std::runtime_error);  // tRNS makes no alpha view

    // 2 x 1 RGBA: blue, green, red then alpha apart.
    PngPixels rgba{2, 1, 6, 8, {10, 20, 30, 40, 50, 60, 70, 80}, {}, {}};
    // The colours take 6 bytes and the row is filled to 8, while the alpha row below is one byte a
    // pixel without fill.
    const TPngImage b(EncodePng(rgba));
    EXPECT_EQ(std::vector<std::uint8_t>(b.ColorRow(0).begin(), b.ColorRow(0).end()),
              (std::vector<std::uint8_t>{30, 20, 10, 70, 60, 50, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(b.AlphaRow(0).begin(), b.AlphaRow(0).end()),
              (std::vector<std::uint8_t>{40, 80}));
}

// The first view draws from the decode that proved the file whole; every
// later one, and one after that decode was dropped, gets the same picture.
TEST(PngViews, EveryDisplayShowsTheSamePicture) {
    PngPixels grey{3, 2, 0, 8, {0, 50, 100, 150, 200, 250}, {}, {}};
    const std::vector<std::uint8_t> expected{0,   0,   0,   255, 50,  50,  50,  255, 100, 100, 100, 255,
                                             150, 150, 150, 255, 200, 200, 200, 255, 250, 250, 250, 255};
    const TPngImage kept(EncodePng(grey)), dropped(EncodePng(grey));
    dropped.DropDecoded();
    // Each object appears twice, so both a first display and a repeated one are checked, with the
    // decode kept and with it dropped.
    for (const TPngImage* png : {&kept, &kept, &dropped, &dropped}) {
        const RgbaImage shown = png->Display();
        EXPECT_EQ(shown.width, 3);
        EXPECT_EQ(shown.height, 2);
        EXPECT_EQ(shown.pixels, expected);
    }
}

TEST(PngViews, RowsOutsideThePictureAreRefused) {
    // The picture has alpha on purpose: without it AlphaRow would throw for that reason and prove
    // nothing about the row number.
    const TPngImage png(EncodePng(PngPixels{2, 2, 6, 8, std::vector<std::uint8_t>(16, 9), {}, {}}));
    // Valid rows are 0 and 1, so -1 and 2 are the nearest ones outside.
    for (int y : {-1, 2, 1000}) {
        EXPECT_THROW(png.ColorRow(y), std::runtime_error) << y;
        EXPECT_THROW(png.AlphaRow(y), std::runtime_error) << y;
    }
}

TEST(PngViews, GammaOfTheDefaultValueChangesNothing) {
    // 45455 is 100000 / 2.2 rounded, so the exponent differs from 1 too little to move any of the
    // 256 values after rounding.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(PngGammaCorrect(static_cast<std::uint8_t>(v), 45455), v);
    EXPECT_EQ(PngGammaCorrect(128, 100000), 186);  // gamma 1.0 brightens mid grey
}

TEST(PngViews, DamagedBytesAreRefused) {
    const auto good = EncodePng(PngPixels{4, 4, 2, 8, std::vector<std::uint8_t>(48, 100), {}, {}});
    // Nothing at all, one byte less than the 8-byte signature, a cut inside the header chunk, half
    // the file, and a file that lacks just the last byte of its closing chunk's CRC.
    for (std::size_t length : {std::size_t(0), std::size_t(7), std::size_t(20), good.size() / 2, good.size() - 1})
        EXPECT_THROW(TPngImage(std::vector<std::uint8_t>(good.begin(), good.begin() + length)), std::runtime_error)
            << length;
    auto flipped = good;
    flipped[40] ^= 0xff;  // inside the image data: the CRC no longer holds
    EXPECT_THROW(TPngImage{flipped}, std::runtime_error);
}

}  // namespace
}  // namespace pixvane

namespace pixvane {
namespace {

// The smallest encoding keeps every pixel, the colour of transparent ones
// too, in whichever layout it takes; each case's layout is the one that
// obviously wins. Read back by our decoder and by ImageMagick's.
TEST(SmallestPng, KeepsEveryPixelInTheSmallestLayout) {
    test::TempDir dir;
    std::uint32_t seed = 7;
    // A fixed seed gives the same pixels on each run. The top byte of the state is used because
    // the low bits of such a generator repeat after short periods.
    auto noise = [&seed] { return std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
    // The grey steps are those a low depth can hold exactly: 85 * k for 2 bits and 17 * k for 4.
    // In the case with one transparent colour, noise() | 8 keeps red at 8 or more, so no opaque
    // pixel equals 1, 2, 3 and that colour can be marked transparent without an alpha channel. One
    // opaque pixel of 1, 2, 3 at (1, 1) rules this out, as do transparent pixels of many colours,
    // and both then need type 6.
    struct Case {
        const char* name;
        std::function<std::array<std::uint8_t, 4>(int x, int y)> pixel;
        // PNG's own codes, both compared exactly below; type 0 is greyscale.
        int colorType, bitDepth;  // 0: any
    } cases[] = {
        {"black and white", [](int x, int y) { const std::uint8_t v = (x + y) % 3 ? 255 : 0; return std::array<std::uint8_t, 4>{v, v, v, 255}; }, 0, 1},
        {"four greys", [](int x, int) { const std::uint8_t v = std::uint8_t(85 * (x % 4)); return std::array<std::uint8_t, 4>{v, v, v, 255}; }, 0, 2},
        {"sixteen greys", [](int x, int y) { const std::uint8_t v = std::uint8_t(17 * ((x * y) % 16)); return std::array<std::uint8_t, 4>{v, v, v, 255}; }, 0, 4},
        {"three colours, one translucent",
         [](int x, int) { return x % 3 == 0 ? std::array<std::uint8_t, 4>{200, 10, 10, 128} : x % 3 == 1 ? std::array<std::uint8_t, 4>{0, 90, 200, 255} : std::array<std::uint8_t, 4>{9, 9, 9, 255}; }, 3, 2},
        {"photo", [&](int, int) { return std::array<std::uint8_t, 4>{noise(), noise(), noise(), 255}; }, 2, 8},
        {"photo with alpha", [&](int, int) { return std::array<std::uint8_t, 4>{noise(), noise(), noise(), noise()}; }, 6, 8},
        {"grey with alpha", [&](int, int) { const std::uint8_t v = noise(); return std::array<std::uint8_t, 4>{v, v, v, noise()}; }, 4, 8},
        {"one transparent colour",
         [&](int x, int y) { return (x + y) % 5 ? std::array<std::uint8_t, 4>{std::uint8_t(noise() | 8), noise(), noise(), 255} : std::array<std::uint8_t, 4>{1, 2, 3, 0}; }, 2, 8},
        {"the transparent colour is also opaque somewhere",
         [&](int x, int y) { return x == 1 && y == 1 ? std::array<std::uint8_t, 4>{1, 2, 3, 255} : (x + y) % 5 ? std::array<std::uint8_t, 4>{std::uint8_t(noise() | 8), noise(), noise(), 255} : std::array<std::uint8_t, 4>{1, 2, 3, 0}; }, 6, 8},
        {"transparent pixels of many colours",
         [&](int x, int y) { return std::array<std::uint8_t, 4>{noise(), noise(), noise(), std::uint8_t((x + y) % 2 ? 255 : 0)}; }, 6, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbaImage image{40, 30, {}};
        // Rows go on the outside because pixels are appended in order, and each is asked for once
        // since the noise moves on with each call.
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const auto p = c.pixel(x, y);
                image.pixels.insert(image.pixels.end(), p.begin(), p.end());
            }
        const std::vector<std::uint8_t> png = EncodeSmallestPng(image);
        // The signature takes 8 bytes and the header chunk 25. Width and height end at byte 23, so
        // the depth is at 24 and the colour type at 25.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(int(png[25]), c.colorType);
        EXPECT_EQ(int(png[24]), c.bitDepth);
        // Only the chunks the layout needs.
        for (std::size_t at = 8; at + 8 <= png.size();) {
            const std::string type(png.begin() + at + 4, png.begin() + at + 8);
            EXPECT_TRUE(type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND") << type;
            // Steps over length, type and CRC, 12 bytes together, plus the data, whose length is
            // stored high byte first. The header holds 13 bytes, so the walk goes from 8 to 33.
            at += 12 + (std::size_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
        }
        EXPECT_EQ(TPngImage(png).Display().pixels, image.pixels);
        test::WriteBytes(dir.File("small.png"), png);
        // A second decoder catches a mistake that our encoder and decoder might share.
        EXPECT_EQ(test::MagickRgba(dir.File("small.png")), image.pixels) << "ImageMagick";
    }
}

}  // namespace
}  // namespace pixvane
