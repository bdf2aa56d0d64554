// The library's interface, whichever of its two generations the program is
// built with: ImageMagick 6.9 (Debian 12, Ubuntu) or 7.1 (Debian 13 and
// most other systems). Everything that differs between them in what the
// program asks of the library is said here, and done in Magick6.cpp or
// Magick7.cpp; no other file asks which one it is.
#pragma once

#if PIXVANE_MAGICK_MAJOR == 7
#include <MagickWand/MagickWand.h>
#else
#include <wand/MagickWand.h>
#endif

#include <cstddef>
#include <string>
#include <vector>

namespace pixvane::magick {

// 6 or 7.
constexpr int Major = PIXVANE_MAGICK_MAJOR;

// Bytes the library's pixel cache takes for one pixel of a picture (red,
// green, blue and alpha at 16 bits each in both).
constexpr double CachedPixelBytes = 4 * sizeof(Quantum);

// Where the system's copy of the library keeps its security policy and
// resource limits, as Debian installs it.
const char* PolicyFile();

// The argument list as this generation spells it: options that were
// renamed ("-matte", "+matte") take their new names.
std::vector<std::string> InThisGenerationsSyntax(std::vector<std::string> arguments);

// A new picture of the given size, every pixel opaque white; null where it
// cannot be made.
Image* NewWhitePicture(const ImageInfo* info, std::size_t columns, std::size_t rows, ExceptionInfo* exception);
// Writes `image` to its own file name; false where the writer failed.
bool WritePicture(const ImageInfo* info, Image* image, ExceptionInfo* exception);

// Maps the wand's picture onto at most `colors` colours, without dithering.
bool QuantizeWithoutDither(MagickWand* wand, std::size_t colors);

// Flips the lowest bit of the first pixel's red (a deliberately wrong result
// for tests).
void FlipFirstRedBit(Image* image, ExceptionInfo* exception);

}  // namespace pixvane::magick
