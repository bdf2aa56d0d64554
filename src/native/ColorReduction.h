// "-colors N -dither" (Riemersma) without the library's per-pixel overhead.
#pragma once

#include <cstddef>
#include <string>

#include "native/PreparedRows.h"

namespace pixvane {

// Stores in `to` the registered picture `from` reduced to at most `colors`
// colours with Riemersma dithering, exactly as the library's own colour
// reduction does it, bit for bit. Returns false, having stored nothing, for
// a picture that the library would treat in another way (grey, already
// indexed, not sRGB); the caller then lets the library do it.
bool ReduceColorsDithered(const std::string& from, const std::string& to, std::size_t colors);

// The same reduction kept apart from the library's cache, for a picture too
// large for a reduced copy beside it, to at most 256 colours: one byte per
// pixel in memory of our own, its pixels read from the input a block at a
// time. Empty where the library would treat the picture otherwise; throws
// where it fails.
TOpenRows ReduceColorsDitheredApart(const std::string& from, std::size_t colors);

}  // namespace pixvane
