// Bitmaps as ImageMagick writes them: every depth and header size it uses,
// bottom-up and top-down, against ImageMagick's own reading of the file.
#include <gtest/gtest.h>

#include <cstring>

#include "icondef/IconDef.h"
#include "picture/Bitmap.h"
#include "support/TestSupport.h"

namespace pixvane {
namespace {

// The same bitmap stored top-down: height negated, rows in the other order.
std::vector<std::uint8_t> TopDown(const std::vector<std::uint8_t>& bmp, const TBitmap& bitmap) {
    // `bitmap` must be the parsed form of `bmp`. In a BMP, bytes 10 to 13 hold the offset of the
    // pixels and bytes 22 to 25 the height.
    std::vector<std::uint8_t> out = bmp;
    const std::uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | bmp[13] << 24;
    const std::int32_t height = -bitmap.Height();
    std::memcpy(&out[22], &height, 4);
    const std::size_t rowSize = AlignedRowSize(bitmap.Width(), bitmap.BitCount());
    // ScanLine counts from the top whatever the storage, so copying the rows in turn from the
    // pixel offset stores the top row first.
    for (int y = 0; y < bitmap.Height(); ++y)
        std::memcpy(&out[offset + y * rowSize], bitmap.ScanLine(y).data(), rowSize);
    return out;
}

// The 108-byte header is the 124-byte one without its last four fields.
std::vector<std::uint8_t> ToV4Header(const std::vector<std::uint8_t>& bmp) {
    std::vector<std::uint8_t> out = bmp;
    // The header starts after the 14-byte file header, so this removes its last 16 bytes.
    out.erase(out.begin() + 14 + 108, out.begin() + 14 + 124);
    out[14] = 108;
    // The pixels have moved forward by those 16 bytes, and the stored offset must follow.
    const std::uint32_t offset = (bmp[10] | bmp[11] << 8 | bmp[12] << 16 | bmp[13] << 24) - 16;
    std::memcpy(&out[10], &offset, 4);
    return out;
}

TEST(TBitmap, ReadsWhatImageMagickWrites) {
    test::TempDir dir;
    // A width of 37 forces row padding at every depth below 32 bits: 5 bytes become 8 at 1 bit, 19
    // become 20 at 4 bits, 37 become 40 at 8 bits and 111 become 112 at 24 bits.
    const std::string logo = test::MakeLogo(dir.File("logo.png"), 37);
    const std::string photo = test::MakePhoto(dir.File("photo.png"), 37, 37);
    struct Case {
        const char* options;
        const char* format;
        int bits;
        int headerSize;
    } cases[] = {
        {"-alpha off -threshold 50% -type bilevel", "BMP3", 1, 40},
        {"-alpha off -colors 16", "BMP3", 4, 40},
        {"-alpha off -colors 200", "BMP3", 8, 40},
        {"-alpha off", "BMP3", 24, 40},
        {"-alpha off", "BMP", 24, 124},
        {"", "BMP", 32, 124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.options);
        const std::string file = dir.File(std::string("out") + std::to_string(c.bits) + c.format + ".bmp");
        // The 32-bit case alone keeps its alpha channel, and takes the logo for it.
        const std::string& source = c.bits == 32 ? logo : photo;
        ASSERT_EQ(test::RunConvert("'" + source + "' -compress none " + c.options + " " + c.format + ":'" + file + "'"), 0);
        const auto bytes = test::ReadBytes(file);
        // Byte 14 is the low byte of the header size. The check makes sure that ImageMagick wrote
        // the variant this case is meant to cover.
        ASSERT_EQ(bytes[14], c.headerSize);
        const TBitmap bitmap(bytes);
        ASSERT_EQ(bitmap.BitCount(), c.bits);
        EXPECT_EQ(bitmap.Width(), 37);
        EXPECT_EQ(bitmap.Height(), 37);
        const auto expected = test::MagickRgba(file);
        auto actual = bitmap.Display().pixels;
        // Below 32 bits the file carries no alpha and ImageMagick reports opaque pixels, so alpha
        // is evened out before comparing.
        if (c.bits != 32)
            for (std::size_t i = 3; i < actual.size(); i += 4) actual[i] = 255;
        EXPECT_EQ(actual, expected);

        const TBitmap flipped(TopDown(bytes, bitmap));
        for (int y = 0; y < bitmap.Height(); ++y)
            ASSERT_TRUE(std::ranges::equal(flipped.ScanLine(y), bitmap.ScanLine(y))) << "row " << y;
        EXPECT_EQ(flipped.Display().pixels, bitmap.Display().pixels);
        if (c.headerSize == 124) {
            // The V4 form is derived from the 124-byte files, so only those cases can be cut down
            // to it.
            EXPECT_EQ(TBitmap(ToV4Header(bytes)).Display().pixels, bitmap.Display().pixels);
        }
    }
}

TEST(TBitmap, ScanLinesOutsideTheBitmapAreRefused) {
    const TBitmap bitmap(EncodeMonochromeBmp(3, 2, {1, 0, 1, 0, 1, 0}));
    // Three pixels need one byte, padded to 4. The leftmost pixel is the highest bit: 1, 0, 1
    // gives 0xa0 and 0, 1, 0 gives 0x40.
    EXPECT_EQ(bitmap.ScanLine(0).size(), 4u);
    EXPECT_EQ(bitmap.ScanLine(0)[0], 0xa0);
    EXPECT_EQ(bitmap.ScanLine(1)[0], 0x40);
    // The nearest rows outside a bitmap of height 2, one on each side.
    for (int y : {-1, 2}) {
        try {
            (void)bitmap.ScanLine(y);
            ADD_FAILURE() << y;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Scan line index out of range");
        }
    }
}

TEST(TBitmap, MonochromeFileIsReadAlikeByImageMagick) {
    test::TempDir dir;
    const std::vector<std::uint8_t> bits{1, 0, 0, 1, 1, 1, 0, 0, 0};
    const std::string file = dir.File("mask.bmp");
    test::WriteBytes(file, EncodeMonochromeBmp(3, 3, bits));
    const auto pixels = test::MagickRgba(file);
    // 9 pixels of 4 samples each. A one in the bits must read as white, and the red sample is
    // enough to tell.
    ASSERT_EQ(pixels.size(), 36u);
    for (std::size_t i = 0; i < bits.size(); ++i) EXPECT_EQ(pixels[4 * i], bits[i] ? 255 : 0) << i;
}

TEST(TBitmap, DamagedFilesAreRefused) {
    const auto good = EncodeMonochromeBmp(8, 8, std::vector<std::uint8_t>(64, 1));
    auto badDepth = good;
    // Bytes 28 and 29 hold the bit count, and 7 is no valid depth.
    badDepth[28] = 7;
    auto hugeWidth = good;
    // Byte 21 is the high byte of the width, which turns 8 into 0x7f000008, over two billion
    // pixels.
    hugeWidth[21] = 0x7f;
    auto compressed = good;
    // Byte 30 starts the compression field; 1 means run-length encoding.
    compressed[30] = 1;
    // The first three inputs are cut short: by a single pixel byte, within the header, and to
    // nothing at all.
    for (const auto& bytes : {std::vector<std::uint8_t>(good.begin(), good.end() - 1),
                              std::vector<std::uint8_t>(good.begin(), good.begin() + 20), std::vector<std::uint8_t>{},
                              badDepth, hugeWidth, compressed})
        EXPECT_THROW(TBitmap{bytes}, std::runtime_error);
}

}  // namespace
}  // namespace pixvane
