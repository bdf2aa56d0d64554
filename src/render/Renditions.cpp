/*
 * Brings the library's output for one slot to the byte layout of its kind. FinishRendition reads
 * the file, decodes it to RGBA, has EncodeRendition pick the encoder for the kind, and writes the
 * result over the same file. The indexed kinds keep their exact colours where these fit the
 * palette and go through the library's quantizer only where they do not. The grid functions supply
 * the recipes and argument lists, with output names from RenditionFileName, and FinishRendition
 * must run after the library has written its output.
 */
#include "render/Renditions.h"

#include "magick/MagickApi.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "magick/ConvertCommand.h"
#include "render/Recipe.h"
#include "picture/Picture.h"

namespace pixvane {

namespace {

struct IndexedImage {
    std::vector<std::uint8_t> indices;
    std::vector<std::uint32_t> palette;  // RGBA packed as 0xAABBGGRR
};

// `i` counts pixels, not bytes. Red lands in the low byte: 10, 20, 30, 255 gives 0xff1e140a. Alpha
// is cast before its shift because 128 or more would otherwise reach the sign bit of an int.
std::uint32_t PixelAt(const RgbaImage& image, std::size_t i) {
    const std::uint8_t* p = image.pixels.data() + 4 * i;
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// Maps every pixel onto a palette of its exact colours, in the order they
// first appear, keeping room for black (needed under the icon's mask).
bool IndexExactly(const RgbaImage& image, std::size_t maxColors, IndexedImage& out) {
    // The key includes alpha, so one colour at two opacities takes two entries. An index fits a
    // byte as long as maxColors is at most 256.
    std::unordered_map<std::uint32_t, std::uint8_t> index;
    const std::size_t count = std::size_t(image.width) * image.height;
    out.indices.resize(count);
    out.palette.clear();
    bool hasBlack = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = PixelAt(image, i);
        auto it = index.find(pixel);
        if (it == index.end()) {
            // Tested before the insertion, so the palette never exceeds maxColors. `out` is left
            // half filled on failure; a later call resets it.
            if (out.palette.size() == maxColors) return false;
            hasBlack = hasBlack || (pixel & 0xffffff) == 0;
            it = index.emplace(pixel, static_cast<std::uint8_t>(out.palette.size())).first;
            out.palette.push_back(pixel);
        }
        out.indices[i] = it->second;
    }
    if (hasBlack) return true;
    // Black needs an entry of its own: 16 colours without black fail a limit of 16, while 15 pass.
    if (out.palette.size() == maxColors) return false;
    // Appended last, so the indices already given stay valid; no pixel refers to this entry.
    out.palette.push_back(0xff000000u);
    return true;
}

// The resize after the colour reduction blends colours again; map them back
// onto a palette of `colors` without dithering, which would only add noise
// to an already dithered picture.
RgbaImage Quantize(const RgbaImage& image, std::size_t colors) {
    EnsureMagickLibrary();
    const std::unique_ptr<MagickWand, decltype(&DestroyMagickWand)> wand(NewMagickWand(), DestroyMagickWand);
    RgbaImage out = image;
    // The chain stops at the first call that fails. `out` began as a copy of the image, so its
    // buffer already has the size the export fills.
    const bool ok =
        MagickConstituteImage(wand.get(), image.width, image.height, "RGBA", CharPixel, image.pixels.data()) &&
        magick::QuantizeWithoutDither(wand.get(), colors) &&
        MagickExportImagePixels(wand.get(), 0, 0, image.width, image.height, "RGBA", CharPixel, out.pixels.data());
    if (!ok) throw std::runtime_error("Cannot reduce the colours of the rendition");
    return out;
}

std::vector<std::uint8_t> EncodeIndexed(const RgbaImage& image, std::size_t maxColors, int bitDepth) {
    IndexedImage indexed;
    // Quantize runs only when the exact colours do not fit. It is asked for one colour fewer (15
    // for a limit of 16) so that black can still be added.
    if (!IndexExactly(image, maxColors, indexed) && !IndexExactly(Quantize(image, maxColors - 1), maxColors, indexed))
        throw std::runtime_error("Cannot reduce the colours of the rendition");
    // Colour type 3 is indexed PNG. The indices are moved out here; only the palette of `indexed`
    // is used from now on.
    PngPixels png{image.width, image.height, 3, bitDepth, std::move(indexed.indices), {}, {}};
    std::size_t lastTranslucent = 0;
    for (std::size_t i = 0; i < indexed.palette.size(); ++i) {
        const std::uint32_t c = indexed.palette[i];
        png.palette.insert(png.palette.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
        png.alpha.push_back(std::uint8_t(c >> 24));
        if ((c >> 24) != 255) lastTranslucent = i + 1;
    }
    // PNG treats palette entries beyond the alpha table as opaque, so trailing 255s are cut.
    // Alphas 255, 0, 255 leave two values, and an opaque palette leaves none.
    png.alpha.resize(lastTranslucent);
    return EncodePng(png);
}

std::vector<std::uint8_t> EncodeTrueColor(const RgbaImage& image, bool alpha, bool stored) {
    // A work file, read back at once: written fast (an icon stores its PNG
    // images anew, as small as they go).
    PngPixels png{image.width, image.height, alpha ? 6 : 2, 8, {}, {}, {}, !stored, stored};
    if (alpha) {
        png.pixels = image.pixels;
    } else {
        // Three of every four bytes are kept: alpha is dropped, not blended into the colours.
        png.pixels.reserve(image.pixels.size() / 4 * 3);
        for (std::size_t i = 0; i < image.pixels.size(); i += 4)
            png.pixels.insert(png.pixels.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
    }
    return EncodePng(png);
}

std::vector<std::uint8_t> EncodeMask(const RgbaImage& image) {
    std::vector<std::uint8_t> bits(std::size_t(image.width) * image.height);
    // Only the red sample is read, which is enough for a black and white mask; 128 and above
    // counts as white.
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = image.pixels[4 * i] >= 128 ? 1 : 0;
    return EncodeMonochromeBmp(image.width, image.height, bits);
}

}  // namespace

std::string RenditionFileName(int width, ConversionKind kind) {
    char name[64];
    std::snprintf(name, sizeof name, kind == kindMask ? "tmpdest%d_%d.bmp" : "tmpdest%d_%d.png", width, int(kind));
    return name;
}

std::vector<TRecipe> GridRecipes() {
    std::vector<TRecipe> recipes;
    // Rows and columns count from 1. The row picks the kind, the column the size, and every recipe
    // is square.
    for (int r = 1; r <= SlotRows; ++r)
        for (int c = 1; c <= SlotColumns; ++c) recipes.push_back({IconKinds[r], IconSizes[c], IconSizes[c]});
    return recipes;
}

std::vector<TArgumentList> GridArguments(const std::string& input, const std::string& folder) {
    std::vector<TArgumentList> lists;
    // The folder is joined to the name as it is, so it must end with a separator.
    for (const TRecipe& recipe : GridRecipes())
        lists.push_back(RecipeArguments(recipe, input, folder + RenditionFileName(recipe.width, recipe.kind)));
    return lists;
}

std::vector<std::uint8_t> EncodeRendition(const RgbaImage& image, ConversionKind kind, bool stored) {
    switch (kind) {
        case kindAlpha: return EncodeTrueColor(image, true, stored);
        case kindNoAlpha: return EncodeTrueColor(image, false, stored);
        case kind256: return EncodeIndexed(image, 256, 8);
        case kind16: return EncodeIndexed(image, 16, 4);
        case kindMask: return EncodeMask(image);
        // kindNone, like a value outside the enum, ends at the throw below.
        case kindNone: break;
    }
    throw std::invalid_argument("unknown conversion kind");
}

TPicture FinishRendition(const std::string& outputFile, ConversionKind kind, int width, int height, bool stored) {
    std::vector<std::uint8_t> bytes = ReadWholeFile(outputFile);
    const std::unique_ptr<TGraphic> graphic = kind == kindMask
                                                  ? std::unique_ptr<TGraphic>(new TBitmap(std::move(bytes)))
                                                  : std::unique_ptr<TGraphic>(new TPngImage(std::move(bytes)));
    RgbaImage image = graphic->Display();
    // Checked before anything is written, so an output of the wrong size stays as the library left
    // it.
    if (image.width != width || image.height != height)
        throw std::runtime_error("The rendition " + outputFile + " is " + std::to_string(image.width) + "x" +
                                 std::to_string(image.height) + " pixels instead of " + std::to_string(width) + "x" +
                                 std::to_string(height));
    std::vector<std::uint8_t> finished = EncodeRendition(image, kind, stored);
    WriteWholeFile(outputFile, finished);
    TPicture rendition;
    if (kind == kindAlpha || kind == kindNoAlpha) {
        // The true-colour layouts hold these very pixels (opaque without
        // alpha): they need no decode again.
        if (kind == kindNoAlpha)
            for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
        rendition.SetGraphic(std::make_shared<TPngImage>(std::move(finished), std::move(image)));
    } else {
        // Quantizing or thresholding may have changed the pixels, so the picture is read back from
        // what was written.
        rendition.LoadFromFile(outputFile);
    }
    return rendition;
}

}  // namespace pixvane
