// What differs in ImageMagick 6 (see MagickApi.h).
#include "magick/MagickApi.h"

namespace pixvane::magick {

const char* PolicyFile() { return "/etc/ImageMagick-6/policy.xml"; }

// The list comes back as it came, "-matte" and "+matte" included.
std::vector<std::string> InThisGenerationsSyntax(std::vector<std::string> arguments) { return arguments; }

Image* NewWhitePicture(const ImageInfo* info, std::size_t columns, std::size_t rows, ExceptionInfo*) {
    MagickPixelPacket white;
    // With no image given, this fills in the defaults, full opacity among them, so only the three
    // colours are left to set.
    GetMagickPixelPacket(nullptr, &white);
    white.red = white.green = white.blue = QuantumRange;
    return NewMagickImage(info, columns, rows, &white);
}

// This generation's writer takes no exception argument and records failures in the image's own, so
// callers must go by the result.
bool WritePicture(const ImageInfo* info, Image* image, ExceptionInfo*) { return WriteImage(info, image) != MagickFalse; }

bool QuantizeWithoutDither(MagickWand* wand, std::size_t colors) {
    return MagickQuantizeImage(wand, colors, sRGBColorspace, 0, MagickFalse, MagickFalse) != MagickFalse;
}

void FlipFirstRedBit(Image* image, ExceptionInfo* exception) {
    if (PixelPacket* p = GetAuthenticPixels(image, 0, 0, 1, 1, exception)) {
        p->red = static_cast<Quantum>(p->red ^ 1);
        // Passes the changed pixel back to the cache: 65535 has become 65534.
        SyncAuthenticPixels(image, exception);
    }
}

}  // namespace pixvane::magick
