// What one rendition is: the picture made into one kind at one size. The
// argument list that the library's convert command runs for it is derived
// from it; work that shares steps between renditions is planned from
// recipes, never from the text of a list.
#pragma once

#include <optional>
#include <string>

#include "magick/ConvertCommand.h"
#include "icondef/IconDef.h"

namespace pixvane {

struct TRecipe {
    ConversionKind kind = kindAlpha;
    int width = 0;
    int height = 0;
    bool operator==(const TRecipe&) const = default;
};

// The options that make the kind, applied before the resize:
//   kindAlpha   -matte                    kindNoAlpha  +matte
//   kind256     -colors 256 -dither       kind16       -colors 16 -dither
//   kindMask    -fx A -negate +matte
TArgumentList KindOptions(ConversionKind kind);

// "-resize", "<w>x<h>!": to exactly the recipe's size.
TArgumentList ResizeArguments(const TRecipe& recipe);

// The options after the resize: the mask's "-threshold 65534", else none.
TArgumentList FinishingOptions(ConversionKind kind);

// input, the kind's options, "-resize", "<w>x<h>!", the finishing options,
// output.
TArgumentList RecipeArguments(const TRecipe& recipe, const std::string& input, const std::string& output);

// The recipe whose list this is, exactly as RecipeArguments writes it
// (whatever its input and output), or none.
std::optional<TRecipe> RecipeOf(const TArgumentList& list);

}  // namespace pixvane
