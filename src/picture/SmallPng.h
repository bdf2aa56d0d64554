// The smallest PNG file of a picture's exact pixels, for the PNG images an
// icon file holds: what a PNG optimiser would make of them, without it.
#pragma once

#include <cstdint>
#include <vector>

#include "picture/Graphic.h"

namespace pixvane {

// The picture's RGBA pixels, every one of them as it is (the colour of a
// transparent pixel too), in the smallest of the layouts that hold them
// exactly (palette with its transparency, grey, grey with alpha, RGB,
// RGBA; a colour key where one colour alone is transparent; fewer bits a
// sample where the values allow), each row unfiltered or with the filter
// that libpng's heuristic picks, compressed by zlib at its strongest with
// each of its strategies; no chunk beyond the layout's. Trials that grow
// past the smallest so far are abandoned. With `rgbaOnly`, the layout is
// RGBA at 8 bits a sample whatever the pixels: the one a PNG image of an
// .ico must have (Windows reads no other).
std::vector<std::uint8_t> EncodeSmallestPng(const RgbaImage& image, bool rgbaOnly = false);

}  // namespace pixvane
