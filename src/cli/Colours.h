// Colours named on the command line as Qt's colour names read them, without
// Qt's graphical side: the SVG colour keywords (any case, spaces ignored)
// and "#" with 3, 6, 9 or 12 hexadecimal digits; 8 digits as CSS and the
// web read them, alpha last (#RRGGBBAA).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/IconDraw.h"

namespace pixvane {

// The colour's red, green and blue; nothing when the text names none.
// `alpha`, when given, learns its opacity (0 for "transparent").
std::optional<Rgb> ParseColour(std::string_view text, std::uint8_t* alpha = nullptr);

}  // namespace pixvane
