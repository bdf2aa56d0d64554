/*
 * Reads uncompressed Windows bitmaps and builds 1-bit ones. The constructor checks headers, masks,
 * colour table and pixel extent against the length of the bytes and keeps offsets into them;
 * Display and ScanLine rely on those checks and do not repeat them. ScanLine turns a row counted
 * from the top into its stored place, and Display fetches each row through it before converting
 * the pixels to RGBA. EncodeMonochromeBmp works without a TBitmap and lays its file out in a form
 * the constructor can read.
 */
#include "picture/Bitmap.h"

#include <cstring>
#include <stdexcept>

#include "icondef/IconDef.h"

namespace pixvane {

namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::int64_t MaxBitmapPixels = std::int64_t(1) << 28;

// Little-endian, with no bounds check: the caller must know that at + 3 lies inside b. The top
// byte is widened before its shift because a byte of 0x80 or more would not fit a signed int.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

[[noreturn]] void Invalid(const char* why) { throw std::runtime_error(std::string("Invalid bitmap: ") + why); }

// Value of a channel under a BI_BITFIELDS mask, scaled to 8 bits.
std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
    // A channel without a mask counts as full, which makes pixels without alpha opaque. The loop
    // below also needs at least one set bit to stop.
    if (mask == 0) return 255;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    // For mask 0x7c00 the shift is 10 and max is 31, so a field value of 16 becomes 16 * 255 / 31
    // = 131.
    const std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

TBitmap::TBitmap(std::vector<std::uint8_t> bytes) : TGraphic(std::move(bytes)) {
    const auto& b = bytes_;
    // These 54 bytes cover the fixed-offset header reads below, the last of which ends at byte 49.
    if (b.size() < 14 + 40 || b[0] != 'B' || b[1] != 'M') Invalid("not a BMP file");
    const std::uint32_t headerSize = U32(b, 14);
    if (headerSize != 40 && headerSize != 108 && headerSize != 124) Invalid("unsupported header");
    if (b.size() < 14 + headerSize) Invalid("the file ends inside its header");
    const std::int32_t width = static_cast<std::int32_t>(U32(b, 18));
    std::int32_t height = static_cast<std::int32_t>(U32(b, 22));
    bitCount_ = U16(b, 28);
    const std::uint32_t compression = U32(b, 30);
    std::uint32_t colorsUsed = U32(b, 46);
    topDown_ = height < 0;
    // INT32_MIN has no positive counterpart, so it must be refused before the negation.
    if (height == INT32_MIN) Invalid("bad height");
    height = topDown_ ? -height : height;
    if (width <= 0 || height <= 0 || std::int64_t(width) * height > MaxBitmapPixels) Invalid("bad size");
    if (bitCount_ != 1 && bitCount_ != 4 && bitCount_ != 8 && bitCount_ != 24 && bitCount_ != 32)
        Invalid("unsupported bit count");
    if (compression != BI_RGB && !(compression == BI_BITFIELDS && bitCount_ == 32))
        Invalid("compressed bitmaps are not supported");

    // Red, green, blue, alpha for a 32-bit pixel read as a little-endian number. The zero alpha
    // mask stays unless a larger header supplies one.
    std::uint32_t masks[4] = {0xff0000, 0xff00, 0xff, 0};
    std::size_t paletteAt = 14 + headerSize;
    if (compression == BI_BITFIELDS) {
        // A 40-byte header is followed by three masks, which push the colour table back by 12
        // bytes; the larger headers hold four masks inside themselves, at byte 54.
        if (headerSize == 40) {
            if (b.size() < paletteAt + 12) Invalid("the file ends inside its colour masks");
            for (int i = 0; i < 3; ++i) masks[i] = U32(b, paletteAt + 4 * i);
            paletteAt += 12;
        } else {
            for (int i = 0; i < 4; ++i) masks[i] = U32(b, 54 + 4 * i);
        }
    }
    // Zero colours used means a full table, such as 16 entries at 4 bits. Above 8 bits a table is
    // ignored.
    const std::uint32_t paletteSize = bitCount_ <= 8 ? (colorsUsed ? colorsUsed : 1u << bitCount_) : 0;
    if (paletteSize > 256u || b.size() < paletteAt + 4 * std::size_t(paletteSize)) Invalid("bad colour table");
    bitsOffset_ = U32(b, 10);
    rowSize_ = static_cast<std::size_t>(AlignedRowSize(width, bitCount_));
    // The offset is compared with the size before the subtraction, which would otherwise wrap.
    // Dividing avoids an overflowing product: 8 bytes left with 4-byte rows allow a height of 2 at
    // most.
    if (bitsOffset_ < paletteAt || bitsOffset_ > b.size() || (b.size() - bitsOffset_) / rowSize_ < std::size_t(height))
        Invalid("the file ends before its pixels do");

    width_ = width;
    height_ = height;
    paletteAt_ = paletteAt;
    paletteSize_ = paletteSize;
    std::copy(std::begin(masks), std::end(masks), masks_);
}

RgbaImage TBitmap::Display() const {
    const auto& b = bytes_;
    RgbaImage image{width_, height_, std::vector<std::uint8_t>(std::size_t(width_) * height_ * 4)};
    for (int y = 0; y < height_; ++y) {
        const std::uint8_t* row = ScanLine(y).data();
        std::uint8_t* out = image.pixels.data() + std::size_t(y) * width_ * 4;
        for (int x = 0; x < width_; ++x, out += 4) {
            if (bitCount_ <= 8) {
                const std::size_t bit = std::size_t(x) * bitCount_;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 gives bit 12: byte
                // 1, shift 0, the low half.
                const unsigned index = (row[bit / 8] >> (8 - bitCount_ - bit % 8)) & ((1u << bitCount_) - 1);
                // A table may be shorter than the bit count allows; an index past its end shows as
                // black.
                const std::uint8_t* entry = index < paletteSize_ ? &b[paletteAt_ + 4 * index] : nullptr;
                // Table entries are stored blue, green, red, so the order is reversed here.
                out[0] = entry ? entry[2] : 0;
                out[1] = entry ? entry[1] : 0;
                out[2] = entry ? entry[0] : 0;
                out[3] = 255;
            } else if (bitCount_ == 24) {
                out[0] = row[3 * x + 2];
                out[1] = row[3 * x + 1];
                out[2] = row[3 * x];
                out[3] = 255;
            } else {
                const std::uint32_t pixel = row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16 |
                                            std::uint32_t(row[4 * x + 3]) << 24;
                for (int c = 0; c < 3; ++c) out[c] = Channel(pixel, masks_[c]);
                out[3] = Channel(pixel, masks_[3]);
            }
        }
    }
    return image;
}

std::span<const std::uint8_t> TBitmap::ScanLine(int y) const {
    if (y < 0 || y >= Height()) throw std::runtime_error("Scan line index out of range");
    // In a bottom-up file of 10 rows, row 0 from the top is stored row 9.
    const int stored = topDown_ ? y : Height() - 1 - y;
    // The span points into bytes_, so it must not outlive the bitmap.
    return {bytes_.data() + bitsOffset_ + std::size_t(stored) * rowSize_, rowSize_};
}

std::vector<std::uint8_t> EncodeMonochromeBmp(int width, int height, const std::vector<std::uint8_t>& bits) {
    const std::size_t rowSize = static_cast<std::size_t>(AlignedRowSize(width, 1));
    const std::uint32_t offset = 14 + 40 + 8;
    const std::uint32_t fileSize = offset + static_cast<std::uint32_t>(rowSize * height);
    // The zero fill matters: header fields not set below, row padding and colour 0 rely on it, and
    // pixels are only ever OR-ed in.
    std::vector<std::uint8_t> out(fileSize, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, fileSize);
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    // A positive height declares the rows bottom-up, which the row address in the loop below must
    // match.
    put32(22, static_cast<std::uint32_t>(height));
    out[26] = 1;  // planes
    out[28] = 1;  // bits a pixel
    put32(34, static_cast<std::uint32_t>(rowSize * height));
    put32(46, 2);
    put32(50, 2);
    put32(58, 0x00ffffff);  // colour 1: white; colour 0 stays black
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + offset + std::size_t(height - 1 - y) * rowSize;
        // Pixel x = 10 sets 0x20 in byte 1. The caller must supply width * height entries, as
        // nothing here checks.
        for (int x = 0; x < width; ++x)
            if (bits[std::size_t(y) * width + x]) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    return out;
}

}  // namespace pixvane
