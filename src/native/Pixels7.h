// Version 7 keeps a pixel's channels side by side in the order of its
// channel map; the native passes read red, green, blue and alpha.
#pragma once

#include "magick/MagickApi.h"

#include <vector>

namespace pixvane {

struct Rgba {
    Quantum red, green, blue, alpha;
};
static_assert(sizeof(Rgba) == 4 * sizeof(Quantum));

// Every pixel of `image` (alpha opaque where it has none): in place, through
// `view`, where the library keeps them in memory as red, green, blue and
// alpha side by side, else copied into `copy`; null where they cannot be
// read. Valid until the picture's pixels change.
const Rgba* PixelsOf(const Image* image, CacheView* view, std::vector<Rgba>& copy, ExceptionInfo* exception);

}  // namespace pixvane
