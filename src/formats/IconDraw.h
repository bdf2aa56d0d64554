// How Windows draws one image of an icon file: bitmap images of 1 to 24 bits
// by (screen AND mask) XOR image; 32-bit and PNG images by alpha blending
// (a 32-bit image whose alpha is all zero by its mask, as Windows does).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "icondef/IconDef.h"
#include "picture/Graphic.h"

namespace pixvane {

using Rgb = std::array<std::uint8_t, 3>;

struct TDrawnImage {
    int width = 0;
    int height = 0;
    int bits = 0;       // bits per pixel as stored (PNG: of its samples)
    int colors = 0;     // palette entries stored with a bitmap image
    bool png = false;
    bool blend = false;          // alpha blended, else by the mask
    bool transparent = false;    // some pixel lets the screen through
    std::vector<std::uint8_t> rgba;  // top-down; alpha used when blending
    std::vector<std::uint8_t> mask;  // top-down, 1 where the AND bit is set

    // The pixel at x, y drawn over a screen of that colour.
    Rgb Over(int x, int y, Rgb screen) const;
    // Straight RGBA: a masked image's alpha taken from its mask.
    std::vector<std::uint8_t> Rgba() const;
};

// An image given as RGBA pixels (an .icns image, say), alpha blended.
TDrawnImage DrawnRgba(RgbaImage image, bool png);

// Decodes an image read by TIconFileHeader::LoadFromStream. Throws a
// message naming what is not drawable (a compressed bitmap, a bit count
// Windows icons do not use, a broken PNG, sizes its buffers do not hold).
TDrawnImage DrawIconImage(const TIconObject& image);

}  // namespace pixvane
