#include "native/AlphaPasses.h"

#include "core/Progress.h"

#include <stdexcept>

#include "magick/MagickHandles.h"
#include "magick/MagickLibrary.h"
#include "native/FastPaths.h"

// "-fx A" and the mask's "-fx A -negate -alpha off" as ImageMagick 7 does
// them: fx writes QuantumRange x (QuantumScale x alpha) into every channel,
// which rounds back to the alpha value itself (alpha included); "-negate"
// takes each channel from QuantumRange, alpha too, and "-alpha off" drops
// alpha. Version 7 keeps alpha in the pixels' own layout, so "-alpha
// set" and "-alpha off" cannot share a picture's pixels: the library does
// those.

namespace pixvane {

TOpenRows MaskOfTransparencyApart(const std::string&) { return {}; }

bool SetMatteSharingPixels(const std::string&, const std::string&, bool) { return false; }

void ApplyAlphaFx(const std::string& from, const std::string& to, AlphaFx fx) {
    ForgetTakenBranches();
    const bool mask = fx == AlphaFx::MaskOfTransparency;
    const TException exception;
    const TImageRef source = RegisteredImage(from, exception);
    TImageRef image = RegisteredImage(from, exception);
    bool ok = source && image && SetImageStorageClass(image.get(), DirectClass, exception.get()) != MagickFalse;
    const bool alpha = ok && source->alpha_trait != UndefinedPixelTrait;
    if (ok && mask && (image->alpha_trait & BlendPixelTrait) != 0) {
        image->alpha_trait = UndefinedPixelTrait;
        SetPixelChannelMask(image.get(), image->channel_mask);
    }
    if (ok) {
        const TCacheView in(AcquireVirtualCacheView(source.get(), exception.get()));
        const TCacheView out(AcquireAuthenticCacheView(image.get(), exception.get()));
        for (ssize_t y = 0; ok && y < static_cast<ssize_t>(image->rows); ++y) {
            ThrowIfCancelled();  // a stop asked for ends the pass
            const Quantum* p = GetCacheViewVirtualPixels(in.get(), 0, y, source->columns, 1, exception.get());
            Quantum* q = GetCacheViewAuthenticPixels(out.get(), 0, y, image->columns, 1, exception.get());
            if (!p || !q) {
                ok = false;
                break;
            }
            const std::size_t from = GetPixelChannels(source.get()), channels = GetPixelChannels(image.get());
            for (std::size_t x = 0; x < image->columns; ++x, p += from, q += channels) {
                const Quantum a = alpha ? GetPixelAlpha(source.get(), p) : (Quantum)OpaqueAlpha;
                const Quantum value = mask ? static_cast<Quantum>(QuantumRange - a) : a;
                for (std::size_t i = 0; i < channels; ++i) {
                    const PixelChannel channel = GetPixelChannelChannel(image.get(), (ssize_t)i);
                    const PixelTrait traits = GetPixelChannelTraits(image.get(), channel);
                    if (traits == UndefinedPixelTrait || (traits & CopyPixelTrait) != 0) continue;
                    q[i] = channel == AlphaPixelChannel ? a : value;
                }
            }
            ok = SyncCacheViewAuthenticPixels(out.get(), exception.get()) != MagickFalse;
        }
        Took(mask ? Branch::MaskOfPixels : Branch::AlphaOfPixels);
    }
    if (ok && TookBrokenBranch()) SpoilForTesting(image.get());
    if (ok) ok = SetImageRegistry(ImageRegistryType, to.c_str(), image.get(), exception.get()) != MagickFalse;
    if (!ok) {
        const std::string message = DescribeFailure(exception.get());
        throw std::runtime_error(message.empty() ? "unable to apply -fx" : message);
    }
}

}  // namespace pixvane
