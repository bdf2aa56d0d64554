// Any bytes read as a PNG end in an orderly refusal or in views that stay
// inside the picture.
#include <stdexcept>

#include "picture/PngImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const pixvane::TPngImage png(std::vector<std::uint8_t>(data, data + size));
        unsigned sum = 0;
        for (int y = 0; y < png.Height(); ++y) {
            for (std::uint8_t b : png.ColorRow(y)) sum += b;
            if (png.HasAlpha())
                for (std::uint8_t b : png.AlphaRow(y)) sum += b;
        }
        for (std::uint8_t b : png.ColorTable()) sum += b;
        (void)sum;
    } catch (const std::runtime_error&) {
    }
    return 0;
}
