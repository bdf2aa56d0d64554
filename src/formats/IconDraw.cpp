/*
 * Turns one stored icon image into top-down pixels that can be composited over any colour.
 * DrawIconImage takes the PNG path when the image holds PNG bytes and the bitmap path otherwise;
 * both check the announced size before decoding. The bitmap path alone fills the mask, so Over and
 * Rgba read it only when blend is false. DrawnRgba starts from ready RGBA pixels instead.
 */
#include "formats/IconDraw.h"

#include <stdexcept>
#include <string>

#include "picture/PngImage.h"

namespace pixvane {

namespace {

constexpr int MaxDrawnSide = 1024;

TDrawnImage FromPng(const TIconObject& image) {
    // Sized from the header before the decoder allocates anything.
    if (const auto size = PngHeaderSize(image.Png); size && (size->first > 256 || size->second > 256))
        throw std::runtime_error("a PNG image of " + std::to_string(size->first) + " x " + std::to_string(size->second) +
                                 " pixels is larger than an icon image can be (256 x 256)");
    const TPngImage png(image.Png);
    const RgbaImage pixels = png.Display();
    TDrawnImage drawn;
    drawn.png = drawn.blend = true;
    drawn.width = pixels.width;
    drawn.height = pixels.height;
    // Samples per pixel, indexed by PNG colour type: 8-bit RGBA (type 6) gives 8 * 4 = 32 bits, a
    // 4-bit palette image (type 3) gives 4.
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    drawn.bits = png.BitDepth() * channels[png.ColorType() % 7];
    drawn.rgba = pixels.pixels;
    return drawn;
}

// The colour of pixel x in a stored row of a bitmap image, as RGBA.
void StoredPixel(const TIconObject& image, const std::uint8_t* row, int x, std::uint8_t* out) {
    const int bits = image.Header.biBitCount;
    std::uint32_t bgr0 = 0;
    if (bits >= 24) {
        // Stored blue first, so the bytes are swapped into RGBA order.
        const std::uint8_t* p = row + x * (bits / 8);
        out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = bits == 32 ? p[3] : 255;
        return;
    }
    const int bit = x * bits;
    // The leftmost pixel sits in the highest bits: at 4 bits, x = 3 starts at bit 12, so byte 1 is
    // shifted by 0 and its low half is the index.
    const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    // An index past the palette's end stays black.
    if (index < image.Palette.size()) bgr0 = image.Palette[index];
    out[0] = std::uint8_t(bgr0 >> 16), out[1] = std::uint8_t(bgr0 >> 8), out[2] = std::uint8_t(bgr0), out[3] = 255;
}

TDrawnImage FromBitmap(const TIconObject& image) {
    const BITMAPINFOHEADER& h = image.Header;
    const int bits = h.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        throw std::runtime_error("a bitmap of " + std::to_string(bits) + " bits per pixel is not an icon image");
    if (h.biCompression != 0 && !(bits == 32 && h.biCompression == 3))
        throw std::runtime_error("compressed bitmap images are not drawn");
    TDrawnImage drawn;
    drawn.width = h.biWidth;
    // The header's height counts the colour rows and the mask rows together: 64 for an image 32
    // high.
    drawn.height = h.biHeight / 2;
    drawn.bits = bits;
    drawn.colors = image.ColorCount;
    // Must come before the size arithmetic below, where a negative side would turn into a huge
    // unsigned number.
    if (drawn.width <= 0 || drawn.height <= 0 || drawn.width > MaxDrawnSide || drawn.height > MaxDrawnSide)
        throw std::runtime_error("an image of " + std::to_string(h.biWidth) + " x " + std::to_string(h.biHeight / 2) +
                                 " pixels is not drawn");
    const std::size_t rowSize = AlignedRowSize(drawn.width, bits), maskRow = AlignedRowSize(drawn.width, 1);
    if (image.XorBits.size() < rowSize * drawn.height) throw std::runtime_error("the image holds fewer pixels than it announces");
    const std::size_t count = std::size_t(drawn.width) * drawn.height;
    drawn.rgba.resize(4 * count);
    drawn.mask.resize(count);
    bool anyAlpha = false;
    for (int y = 0; y < drawn.height; ++y) {
        // Rows are stored bottom-up: the top row of an image 32 high is stored row 31.
        const std::size_t stored = std::size_t(drawn.height - 1 - y);
        for (int x = 0; x < drawn.width; ++x) {
            const std::size_t i = std::size_t(y) * drawn.width + x;
            StoredPixel(image, image.XorBits.data() + stored * rowSize, x, &drawn.rgba[4 * i]);
            anyAlpha = anyAlpha || drawn.rgba[4 * i + 3] != 0;
            // A mask cut short counts as opaque where it is missing.
            const std::size_t at = stored * maskRow + x / 8;
            drawn.mask[i] = at < image.AndBits.size() && (image.AndBits[at] & (0x80 >> (x % 8))) ? 1 : 0;
        }
    }
    // The bit count has to be tested too, since StoredPixel gives shallower images alpha 255,
    // which sets anyAlpha.
    drawn.blend = bits == 32 && anyAlpha;
    for (std::size_t i = 0; i < count && !drawn.transparent; ++i)
        drawn.transparent = drawn.blend ? drawn.rgba[4 * i + 3] != 255 : drawn.mask[i] != 0;
    return drawn;
}

}  // namespace

Rgb TDrawnImage::Over(int x, int y, Rgb screen) const {
    const std::size_t i = std::size_t(y) * width + x;
    const std::uint8_t* p = &rgba[4 * i];
    Rgb out;
    for (int c = 0; c < 3; ++c) {
        // Adding 127 rounds to nearest: black at alpha 128 over 128 is (16256 + 127) / 255 = 64.
        // In the masked case, black under a set mask bit shows the screen and white inverts it.
        if (blend)
            out[c] = static_cast<std::uint8_t>((p[c] * p[3] + screen[c] * (255 - p[3]) + 127) / 255);
        else
            out[c] = static_cast<std::uint8_t>((mask[i] ? screen[c] : 0) ^ p[c]);
    }
    return out;
}

TDrawnImage DrawnRgba(RgbaImage image, bool png) {
    TDrawnImage drawn;
    drawn.width = image.width;
    drawn.height = image.height;
    drawn.bits = 32;
    drawn.png = png;
    drawn.blend = true;
    drawn.rgba = std::move(image.pixels);
    for (std::size_t i = 3; i < drawn.rgba.size() && !drawn.transparent; i += 4) drawn.transparent = drawn.rgba[i] != 255;
    return drawn;
}

std::vector<std::uint8_t> TDrawnImage::Rgba() const {
    if (blend) return rgba;
    std::vector<std::uint8_t> out = rgba;
    // Alpha cannot express an inverted screen, so a pixel with its mask bit set becomes fully
    // transparent whatever its colour.
    for (std::size_t i = 0; i < mask.size(); ++i) out[4 * i + 3] = mask[i] ? 0 : 255;
    return out;
}

TDrawnImage DrawIconImage(const TIconObject& image) {
    TDrawnImage drawn = image.Png.empty() ? FromBitmap(image) : FromPng(image);
    // FromPng leaves this flag unset, while FromBitmap has already worked it out.
    if (drawn.png)
        for (std::size_t i = 3; i < drawn.rgba.size() && !drawn.transparent; i += 4) drawn.transparent = drawn.rgba[i] != 255;
    return drawn;
}

}  // namespace pixvane
