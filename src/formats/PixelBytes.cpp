#include "formats/PixelBytes.h"

#include <png.h>

#include "picture/PngImage.h"

namespace pixvane {

std::optional<double> DecodedPixelBytes(std::span<const std::uint8_t> head) {
    if (head.size() >= 26 && png_sig_cmp(head.data(), 0, 8) == 0) {
        const auto size = PngHeaderSize(head);
        if (!size) return std::nullopt;
        const int depth = head[24], type = head[25];
        const int channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
        // Fewer bits than eight may come out as a byte a sample.
        return double(size->first) * size->second * channels * (depth > 8 ? 2 : 1);
    }
    if (head.size() < 4 || head[0] != 0xff || head[1] != 0xd8) return std::nullopt;
    // JPEG: the segments up to the frame header, which gives the size.
    auto be = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | head[at + i];
        return double(value);
    };
    for (std::size_t at = 2; at + 4 <= head.size();) {
        if (head[at] != 0xff) return std::nullopt;
        const std::uint8_t marker = head[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // image data before any frame
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (at + 10 > head.size()) return std::nullopt;
            const double precision = head[at + 4], components = head[at + 9];
            return be(at + 5, 2) * be(at + 7, 2) * components * (precision > 8 ? 2 : 1);
        }
        at += 2 + std::size_t(be(at + 2, 2));
    }
    return std::nullopt;
}

}  // namespace pixvane
