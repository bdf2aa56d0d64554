// The smallest PNG file of a picture's exact pixels, for the PNG images an
// icon file holds: what a PNG optimiser would make of them, without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The same pixels in a PNG file made in one go, as fast as common writers
// make theirs: the smaller of the layouts above (a palette where 256
// colours hold the picture, the fewest channels that do; RGBA with
// `rgbaOnly`), each row with the filter of none, up, sub and Paeth whose
// bytes sum smallest (unfiltered for a palette or small samples), and
// zlib's default level with its strategy for filtered data. Its data is
// byte for byte what Pillow writes for the same rows, in one IDAT chunk.
std::vector<std::uint8_t> EncodeQuickPng(const RgbaImage& image, bool rgbaOnly = false);

// Whether the pixels take RGBA at 8 bits in any case (translucent, not
// grey, of more than 256 colours): then the file of `rgbaOnly` is the same.
bool StoredAsRgbaAnyway(const RgbaImage& image);

// Runs job(0) ... job(count - 1) on two threads, each index once; throws
// the first failure (the jobs not yet started are not run).
void OnBothCores(std::size_t count, const std::function<void(std::size_t)>& job);

// How hard a command works on its PNG images: in one go (the default), or
// for the smallest file (a search that takes many times as long).
enum class TPngEffort { Quick, Smallest };
std::vector<std::uint8_t> EncodePngImage(const RgbaImage& image, bool rgbaOnly, TPngEffort effort);

}  // namespace pixvane
