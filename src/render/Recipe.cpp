/*
 * Turns a recipe into the argument list of a convert command and recognises such a list again.
 * RecipeArguments joins the parts that the three option functions give, and RecipeOf tests a list
 * by building it anew from those same parts, so a change to an option holds in both directions.
 */
#include "render/Recipe.h"

#include <array>
#include <stdexcept>

namespace pixvane {

TArgumentList KindOptions(ConversionKind kind) {
    switch (kind) {
        case kindAlpha: return {"-matte"};
        case kindNoAlpha: return {"+matte"};
        case kind256: return {"-colors", "256", "-dither"};
        case kind16: return {"-colors", "16", "-dither"};
        case kindMask: return {"-fx", "A", "-negate", "+matte"};
        case kindNone: break;
    }
    // Reached by kindNone and by values outside the enum, so RecipeArguments throws for them too.
    throw std::invalid_argument("unknown conversion kind");
}

TArgumentList FinishingOptions(ConversionKind kind) {
    // Resizing blends the mask's edges into values in between; the threshold, run after it, leaves
    // just two.
    if (kind == kindMask) return {"-threshold", "65534"};
    return {};
}

TArgumentList ResizeArguments(const TRecipe& recipe) {
    // The "!" makes the size exact: without it the picture's proportions would be kept, and 100x50
    // resized to 48x48 would give 48x24.
    return {"-resize", std::to_string(recipe.width) + "x" + std::to_string(recipe.height) + "!"};
}

TArgumentList RecipeArguments(const TRecipe& recipe, const std::string& input, const std::string& output) {
    TArgumentList list{input};
    for (const TArgumentList& part : {KindOptions(recipe.kind), ResizeArguments(recipe), FinishingOptions(recipe.kind)})
        list.insert(list.end(), part.begin(), part.end());
    list.push_back(output);
    return list;
}

namespace {

// A side written with digits alone, 1 to 65535, else 0.
int Side(const std::string& text, std::size_t from, std::size_t to) {
    // Five digits at most keep the value within 99999, so the int cannot overflow before the range
    // is tested.
    if (to <= from || to - from > 5) return 0;
    int value = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value <= 65535 ? value : 0;
}

}  // namespace

std::optional<TRecipe> RecipeOf(const TArgumentList& list) {
    for (const ConversionKind kind : {kindAlpha, kindNoAlpha, kind256, kind16, kindMask}) {
        // The input and the kind's options come first: for kind256, 1 + 3 = 4. From there the list
        // must still hold "-resize", the size and the output.
        const std::size_t at = 1 + KindOptions(kind).size();  // "-resize"
        if (list.size() < at + 3 || list[at] != "-resize") continue;
        const std::string& size = list[at + 1];
        const std::size_t x = size.find('x');
        if (x == std::string::npos || size.back() != '!') continue;
        // In "48x32!" x is 2, so the sides are read from characters 0 to 1 and 3 to 4.
        const TRecipe recipe{kind, Side(size, 0, x), Side(size, x + 1, size.size() - 1)};
        if (recipe.width == 0 || recipe.height == 0) continue;
        // Written back, it must give the very same list: no other spelling
        // of the same numbers, no option more or less.
        if (RecipeArguments(recipe, list.front(), list.back()) == list) return recipe;
    }
    return std::nullopt;
}

}  // namespace pixvane
