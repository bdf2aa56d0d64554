// What differs in ImageMagick 7 (see MagickApi.h).
#include "magick/MagickApi.h"

namespace pixvane::magick {

const char* PolicyFile() { return "/etc/ImageMagick-7/policy.xml"; }

std::vector<std::string> InThisGenerationsSyntax(std::vector<std::string> arguments) {
    std::vector<std::string> result;
    // Each renamed option adds one element, so two fit before the list has to grow again.
    result.reserve(arguments.size() + 2);
    // The last element is the output file, never an option.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // {"in.png", "-matte", "out.png"} becomes {"in.png", "-alpha", "set", "out.png"}, while a
        // last element that is itself "-matte" stays as it is.
        if (i + 1 < arguments.size() && (a == "-matte" || a == "+matte")) {
            result.push_back("-alpha");
            result.push_back(a == "-matte" ? "set" : "off");
        } else {
            result.push_back(a);
        }
    }
    return result;
}

Image* NewWhitePicture(const ImageInfo* info, std::size_t columns, std::size_t rows, ExceptionInfo* exception) {
    PixelInfo white;
    // Sets every field, opaque alpha included; without it those not assigned below would be
    // indeterminate.
    GetPixelInfo(nullptr, &white);
    white.red = white.green = white.blue = QuantumRange;
    return NewMagickImage(info, columns, rows, &white, exception);
}

bool WritePicture(const ImageInfo* info, Image* image, ExceptionInfo* exception) {
    return WriteImage(info, image, exception) != MagickFalse;
}

bool QuantizeWithoutDither(MagickWand* wand, std::size_t colors) {
    // The 0 leaves the depth of the colour tree to the library.
    return MagickQuantizeImage(wand, colors, sRGBColorspace, 0, NoDitherMethod, MagickFalse) != MagickFalse;
}

void FlipFirstRedBit(Image* image, ExceptionInfo* exception) {
    if (Quantum* p = GetAuthenticPixels(image, 0, 0, 1, 1, exception)) {
        // A pixel here is a run of channels whose order the image defines, so red is reached
        // through the accessors.
        SetPixelRed(image, static_cast<Quantum>(GetPixelRed(image, p) ^ 1), p);
        SyncAuthenticPixels(image, exception);
    }
}

}  // namespace pixvane::magick
