// Colours named on the command line as Qt's colour names read them, without
// Qt's graphical side: the SVG colour keywords (any case, spaces ignored)
// and "#" with 3, 6, 9 or 12 hexadecimal digits, or 8 (alpha first).
#pragma once

#include <optional>
#include <string_view>

#include "formats/IconDraw.h"

namespace pixvane {

// The colour's red, green and blue; nothing when the text names none.
// Alpha is read and dropped ("transparent" is black).
std::optional<Rgb> ParseColour(std::string_view text);

}  // namespace pixvane
