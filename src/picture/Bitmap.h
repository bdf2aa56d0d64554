// Windows bitmaps (BMP): the uncompressed files of 1, 4, 8, 24 and 32 bits a
// pixel that ImageMagick writes, with 40-, 108- and 124-byte info headers,
// stored bottom-up or top-down. ScanLine gives a stored row by its index
// from the top, AlignedRowSize(width, BitCount()) bytes long.
#pragma once

#include <span>

#include "picture/Graphic.h"

namespace pixvane {

class TBitmap : public TGraphic {
public:
    // Throws a message naming the fault when the bytes are not such a file.
    explicit TBitmap(std::vector<std::uint8_t> bytes);
    GraphicKind Kind() const override { return GraphicKind::Bitmap; }
    RgbaImage Display() const override;

    int BitCount() const { return bitCount_; }
    // Throws "Scan line index out of range" outside 0 .. Height() - 1.
    std::span<const std::uint8_t> ScanLine(int y) const;

private:
    int bitCount_ = 0;
    bool topDown_ = false;
    std::size_t rowSize_ = 0;
    std::size_t bitsOffset_ = 0;
    std::size_t paletteAt_ = 0;
    std::uint32_t paletteSize_ = 0;
    std::uint32_t masks_[4] = {};
};

// A 1-bit bitmap, 40-byte header, colour 0 black and colour 1 white, rows
// bottom-up. `bits` holds one byte a pixel, 0 or 1, top-down.
std::vector<std::uint8_t> EncodeMonochromeBmp(int width, int height, const std::vector<std::uint8_t>& bits);

}  // namespace pixvane
