// PNG pictures on libpng, with the three views that icon assembly copies
// bytes from:
//  - ColorRow(y): row y (0 = top) as a Windows DIB row of BitsPerPixel() bits
//    a pixel, leftmost pixel in the high bits, zero-filled to
//    AlignedRowSize(width, bits). True colour is blue, green, red (24 bits);
//    indexed and grey rows hold the stored values (2-bit values widened to 4
//    bits, 16-bit samples cut to their high byte).
//  - AlphaRow(y): width alpha bytes, for images with an alpha channel only.
//  - ColorTable(): 256 entries of blue, green, red, 0: the PLTE entries, the
//    grey ramp, or zeros.
// Colour samples, PLTE entries and ramp levels (never indices or alpha)
// pass through the file's gamma when it has a gAMA chunk.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <string>

#include "picture/Graphic.h"

namespace pixvane {

class TPngImage : public TGraphic {
public:
    // Decodes the whole file; throws a message naming the fault when the
    // bytes are not a complete, valid PNG.
    explicit TPngImage(std::vector<std::uint8_t> bytes);
    // A true-colour file (colour type 2 or 6, 8 bits) that this program's
    // encoder has just made of `decoded`, whole: its first view is those
    // pixels, not decoded again.
    TPngImage(std::vector<std::uint8_t> bytes, RgbaImage decoded);
    ~TPngImage() override;
    GraphicKind Kind() const override { return GraphicKind::Png; }
    RgbaImage Display() const override;
    void DropDecoded() const override;

    int ColorType() const { return colorType_; }  // as in the file's IHDR
    int BitDepth() const { return bitDepth_; }     // as in the file's IHDR
    bool HasAlpha() const { return colorType_ == 4 || colorType_ == 6; }
    int PaletteSize() const { return paletteSize_; }  // PLTE entries, 0 without PLTE
    int BitsPerPixel() const;                       // b of ColorRow

    std::span<const std::uint8_t> ColorRow(int y) const;
    std::span<const std::uint8_t> AlphaRow(int y) const;
    std::span<const std::uint8_t, 1024> ColorTable() const;

private:
    struct Views;
    const Views& GetViews() const;

    int colorType_ = 0;
    int bitDepth_ = 0;
    int paletteSize_ = 0;
    mutable std::mutex decodedMutex_;
    mutable std::optional<RgbaImage> decoded_;  // the decode that proved the file whole
    mutable std::once_flag viewsOnce_;
    mutable std::unique_ptr<Views> views_;
};

// Width and height from the IHDR chunk at the start of a PNG file (its
// first 24 bytes are enough), read before any decoder allocates for them;
// nothing when the bytes do not start so.
std::optional<std::pair<std::uint32_t, std::uint32_t>> PngHeaderSize(std::span<const std::uint8_t> head);

// Gamma of a value as the views apply it: round(255 (v/255)^(100000 / 2.2 g)).
std::uint8_t PngGammaCorrect(std::uint8_t value, std::uint32_t fileGamma);

// Writes an 8-bit PNG without extra chunks: colour type 2 (rows of RGB),
// 6 (RGBA), or 3 (indices, bitDepth 8 or 4, one index a byte in `pixels`,
// with `palette` as RGB triples and `alpha` as its tRNS, may be empty).
struct PngPixels {
    int width = 0;
    int height = 0;
    int colorType = 6;
    int bitDepth = 8;
    std::vector<std::uint8_t> pixels;   // top-down, unpadded
    std::vector<std::uint8_t> palette;  // RGB triples, colour type 3 only
    std::vector<std::uint8_t> alpha;    // tRNS, colour type 3 only
    bool fast = false;                  // zlib's fastest level, rows unfiltered: a work file
    bool stored = false;                // zlib's stored blocks, rows unfiltered: a work file read once, soon
};
std::vector<std::uint8_t> EncodePng(const PngPixels& image);

// Appends a chunk (length, type, data, CRC) to the bytes of a PNG file.
void AppendPngChunk(std::vector<std::uint8_t>& file, const char* type, const std::vector<std::uint8_t>& data);

// When `file` is a PNG holding text chunks, a colour profile larger than
// 64 KB (compressed, they may inflate to gigabytes in a reader; no pixel
// depends on them) or one whose header claims another size than it has
// (a reader allocates what it claims), writes `copy` without them and
// returns true; otherwise writes nothing and returns false. A sound
// smaller profile stays, for colour management. Reads the chunk headers
// first, the data of a profile to check it and of others to copy them.
bool CopyPngWithoutText(const std::string& file, const std::string& copy);

}  // namespace pixvane
