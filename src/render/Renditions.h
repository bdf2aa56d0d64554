// Slot renditions: the argument list that renders a picture for one slot of
// the grid, and the finishing step that brings the library's output to the
// exact layout that icon assembly copies bytes from:
//   kindAlpha   PNG, RGBA, 8 bits a sample
//   kindNoAlpha PNG, RGB, 8 bits a sample
//   kind256     PNG, indexed, 8 bits a pixel, at most 256 colours, black among them
//   kind16      PNG, indexed, 4 bits a pixel, at most 16 colours, black among them
//   kindMask    BMP, 1 bit a pixel, 1 (white) where the picture is transparent
#pragma once

#include "picture/Picture.h"

#include <string>

#include "magick/ConvertCommand.h"
#include "render/Recipe.h"
#include "icondef/IconDef.h"
#include "picture/Graphic.h"

namespace pixvane {

// "tmpdest<width>_<kind>.png", or ".bmp" for the mask.
std::string RenditionFileName(int width, ConversionKind kind);

// The twenty recipes of the slot grid, rows 1 to 5 and within each row
// columns 1 to 4.
std::vector<TRecipe> GridRecipes();

// Their lists, from input to the rendition files in folder.
std::vector<TArgumentList> GridArguments(const std::string& input, const std::string& folder);

// Rewrites the library's output file in the layout of its kind, and gives
// the rendition as rewritten. Throws when the output is not width x height
// pixels or cannot be read. With `stored`, the true-colour layouts go
// unpacked (a work file that is removed after one reading).
TPicture FinishRendition(const std::string& outputFile, ConversionKind kind, int width, int height, bool stored = false);

// The encoded file of one kind's layout, from the pixels of a rendition.
std::vector<std::uint8_t> EncodeRendition(const RgbaImage& image, ConversionKind kind, bool stored = false);

}  // namespace pixvane
