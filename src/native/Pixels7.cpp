/*
 * Gives the native passes a version 7 picture as one array of Rgba, row y starting at y * columns.
 * PixelsOf lends the library's own memory where its layout already matches, and otherwise has
 * ReadPixels fill the caller's vector, which must then outlive the pointer.
 */
#include "native/Pixels7.h"

#include "magick/MagickHandles.h"

namespace pixvane {

namespace {

bool ReadPixels(const Image* image, std::vector<Rgba>& pixels, ExceptionInfo* exception) {
    pixels.resize(image->columns * image->rows);
    const bool alpha = image->alpha_trait != UndefinedPixelTrait;
    const TCacheView view(AcquireVirtualCacheView(image, exception));
    for (std::size_t y = 0; y < image->rows; ++y) {
        const Quantum* p = GetCacheViewVirtualPixels(view.get(), 0, (ssize_t)y, image->columns, 1, exception);
        if (!p) return false;
        const std::size_t channels = GetPixelChannels(image);
        Rgba* q = pixels.data() + y * image->columns;
        // The source steps by the picture's own channel count: with three channels, pixel 2 is
        // read from p + 6 but lands in q[2].
        for (std::size_t x = 0; x < image->columns; ++x, p += channels)
            q[x] = {GetPixelRed(image, p), GetPixelGreen(image, p), GetPixelBlue(image, p),
                    alpha ? GetPixelAlpha(image, p) : (Quantum)OpaqueAlpha};
    }
    return true;
}

}  // namespace

const Rgba* PixelsOf(const Image* image, CacheView* view, std::vector<Rgba>& copy, ExceptionInfo* exception) {
    // The cast below holds only for exactly this channel order and count.
    if (GetPixelChannels(image) == 4 && image->alpha_trait != UndefinedPixelTrait &&
        GetPixelChannelOffset(image, RedPixelChannel) == 0 && GetPixelChannelOffset(image, GreenPixelChannel) == 1 &&
        GetPixelChannelOffset(image, BluePixelChannel) == 2 && GetPixelChannelOffset(image, AlphaPixelChannel) == 3 &&
        GetImagePixelCacheType(image) == MemoryCache)
        if (const Quantum* p = GetCacheViewVirtualPixels(view, 0, 0, image->columns, image->rows, exception))
            return reinterpret_cast<const Rgba*>(p);
    // Also reached when the whole-picture read gives null; a failed row may leave the copy partly
    // filled.
    return ReadPixels(image, copy, exception) ? copy.data() : nullptr;
}

}  // namespace pixvane
