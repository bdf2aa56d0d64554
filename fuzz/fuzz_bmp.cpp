// Any bytes read as a bitmap end in an orderly refusal or in rows that stay
// inside the file.
#include <stdexcept>

#include "picture/Bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const pixvane::TBitmap bitmap(std::vector<std::uint8_t>(data, data + size));
        unsigned sum = 0;
        for (int y = 0; y < bitmap.Height(); ++y)
            for (std::uint8_t b : bitmap.ScanLine(y)) sum += b;
        (void)sum;
    } catch (const std::runtime_error&) {
    }
    return 0;
}
