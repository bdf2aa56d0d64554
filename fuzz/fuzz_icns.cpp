// Any bytes read as an .icns file end in an orderly refusal or in images
// that stay inside the file and their announced size.
#include <stdexcept>

#include "formats/Icns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pixvane::TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    pixvane::TIcnsFile icns;
    try {
        icns.LoadFromStream(stream);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const pixvane::TIcnsImage& image : pixvane::ListIcnsImages(icns)) {
        try {
            const pixvane::RgbaImage rgba = pixvane::DecodeIcnsImage(icns, image);
            if (rgba.pixels.size() != std::size_t(rgba.width) * rgba.height * 4) __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
