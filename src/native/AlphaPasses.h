// The alpha passes of the icon's kinds, without the library's expression
// evaluator or a copy of pixels that do not change. Each works on pictures
// in the library's registry, by name.
#pragma once

#include <memory>
#include <string>

#include "native/PreparedRows.h"

namespace pixvane {

enum class AlphaFx {
    Alpha,               // "-fx A"
    MaskOfTransparency,  // "-fx A -negate +matte"
};

// Stores in `to` the picture `from` with every colour channel replaced by
// its alpha value, or by its transparency and the picture made opaque:
// those options without the expression evaluator, same result.
void ApplyAlphaFx(const std::string& from, const std::string& to, AlphaFx fx = AlphaFx::Alpha);

// The picture `from` as "-fx A -negate +matte" makes it, kept apart from the
// library's cache: each row made from the picture's row when it is read.
// Empty where the library fails.
TOpenRows MaskOfTransparencyApart(const std::string& from);

// Stores in `to` the picture `from` as "-matte" (matte true) or "+matte"
// leave it, sharing its pixels where the library would copy them: false,
// storing nothing, where pixels change ("-matte" on a picture without
// alpha whose pixels do not all hold the opaque value already).
bool SetMatteSharingPixels(const std::string& from, const std::string& to, bool matte);

}  // namespace pixvane
