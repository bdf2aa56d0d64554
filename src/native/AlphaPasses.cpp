/*
 * Makes grey pictures out of a picture's alpha, and switches its matte flag, for pictures found by
 * name in the library's registry. ApplyAlphaFx rewrites the pixels row by row and stores the
 * result, while MaskOfTransparencyApart returns readers that compute a mask row when it is asked
 * for; both go through AlphaFxOfRow, so their values agree. SetMatteSharingPixels changes the flag
 * alone and declines where pixels would have to change. Each entry point forgets the recorded
 * branches first and records its own with Took before it asks TookBrokenBranch.
 */
#include "native/AlphaPasses.h"

#include "core/Progress.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "native/FastPaths.h"
#include "magick/MagickHandles.h"
#include "magick/MagickLibrary.h"

namespace pixvane {

namespace {

// fx evaluates QuantumRange x (QuantumScale x alpha) for each colour
// channel, which rounds back to the alpha value itself; "-negate" then
// subtracts each from QuantumRange and "+matte" stops reading alpha.
void AlphaFxOfRow(const Image* image, PixelPacket* q, AlphaFx fx) {
    const bool mask = fx == AlphaFx::MaskOfTransparency;
    for (size_t x = 0; x < image->columns; ++x, ++q) {
        // Pixels hold opacity, the reverse of alpha. With 16-bit quanta, opacity 15535 gives alpha
        // 50000, and the mask turns that back into 15535. Without matte the stored opacity is
        // ignored: alpha is full and the mask 0. The opacity itself is not written.
        const Quantum alpha = image->matte ? static_cast<Quantum>(QuantumRange - q->opacity) : QuantumRange;
        q->red = q->green = q->blue = mask ? static_cast<Quantum>(QuantumRange - alpha) : alpha;
    }
}

// The mask's rows, made from the picture's as they are read.
class TMaskRows final : public TRowsMadeFrom {
public:
    TMaskRows(TImageRef picture, TImageRef attributes, bool spoiled)
        : TRowsMadeFrom(std::move(picture), std::move(attributes)), spoiled_(spoiled) {}
    bool Grey() const override { return true; }
    const PixelPacket* Row(ssize_t y) override {
        const PixelPacket* p = input_.Row(y);
        if (!p) return nullptr;
        // The input's row is read-only, so the change is made on a copy. The next call overwrites
        // row_, and a caller must be done with the pointer by then.
        std::copy(p, p + Columns(), row_.begin());
        AlphaFxOfRow(input_.Picture(), row_.data(), AlphaFx::MaskOfTransparency);
        if (y == 0 && spoiled_) row_[0].red ^= 1;
        return row_.data();
    }

private:
    const bool spoiled_;  // by a test
};

}  // namespace

TOpenRows MaskOfTransparencyApart(const std::string& from) {
    ForgetTakenBranches();
    const TException exception;
    std::shared_ptr<const Image> picture = RegisteredImage(from, exception);
    if (!picture) return {};
    // The attributes are settled on a one-pixel copy, which spares a pass over the pixels and
    // leaves the picture's own matte alone; TMaskRows still needs that matte to find the alpha.
    TImageRef header = OnePixelCopy(picture.get(), exception.get());
    if (!header || SetImageStorageClass(header.get(), DirectClass) == MagickFalse) return {};
    header->matte = MagickFalse;
    TImageRef attributes = AtSizeOf(header.get(), picture.get(), exception.get());
    if (!attributes) return {};
    Took(Branch::MaskApart);
    // The spoiled flag is captured once, after Took, so each reader made here gets the same value.
    return ReadersOf(std::move(picture), std::move(attributes),
                     [spoiled = TookBrokenBranch()](TImageRef picture, TImageRef attributes) {
                         return std::make_unique<TMaskRows>(std::move(picture), std::move(attributes), spoiled);
                     });
}

void ApplyAlphaFx(const std::string& from, const std::string& to, AlphaFx fx) {
    ForgetTakenBranches();
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    // A picture with a colour table must become direct first, so that the colours written below
    // stand by themselves instead of following the table.
    bool ok = image && SetImageStorageClass(image.get(), DirectClass) != MagickFalse;
    if (ok) {
        const bool mask = fx == AlphaFx::MaskOfTransparency;
        const TCacheView view(AcquireAuthenticCacheView(image.get(), exception.get()));
        for (ssize_t y = 0; ok && y < static_cast<ssize_t>(image->rows); ++y) {
            ThrowIfCancelled();  // a stop asked for ends the pass
            PixelPacket* q = GetCacheViewAuthenticPixels(view.get(), 0, y, image->columns, 1, exception.get());
            if (!q) {
                ok = false;
                break;
            }
            AlphaFxOfRow(image.get(), q, fx);
            ok = SyncCacheViewAuthenticPixels(view.get(), exception.get()) != MagickFalse;
        }
        // Cleared only after the loop: AlphaFxOfRow reads matte for each row, and without it every
        // alpha would count as full and the mask would come out black.
        if (mask) image->matte = MagickFalse;
        Took(mask ? Branch::MaskOfPixels : Branch::AlphaOfPixels);
    }
    if (ok && TookBrokenBranch()) SpoilForTesting(image.get());
    // A cancelled pass leaves by exception and a failed one has ok false, so neither stores a
    // half-changed picture in `to`.
    if (ok) ok = SetImageRegistry(ImageRegistryType, to.c_str(), image.get(), exception.get()) != MagickFalse;
    if (!ok) {
        const std::string message = DescribeFailure(exception.get());
        throw std::runtime_error(message.empty() ? "unable to apply -fx" : message);
    }
}

namespace {

// Whether every pixel's opacity is already the opaque value that "-matte"
// gives every pixel of a picture without alpha.
bool AllOpaque(Image* image, ExceptionInfo* exception) {
    const TCacheView view(AcquireVirtualCacheView(image, exception));
    for (ssize_t y = 0; y < static_cast<ssize_t>(image->rows); ++y) {
        const PixelPacket* p = GetCacheViewVirtualPixels(view.get(), 0, y, image->columns, 1, exception);
        // A row that cannot be read counts as not opaque, which makes SetMatteSharingPixels
        // decline.
        if (!p) return false;
        for (size_t x = 0; x < image->columns; ++x)
            if (p[x].opacity != OpaqueOpacity) return false;
    }
    return true;
}

}  // namespace

bool SetMatteSharingPixels(const std::string& from, const std::string& to, bool matte) {
    ForgetTakenBranches();
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    // Only turning matte on where it was off needs the scan, as leftover opacities would then
    // start to count. Turning it off, or on where it is on already, changes no pixel.
    if (!image || (image->matte == MagickFalse && matte && !AllOpaque(image.get(), exception.get()))) return false;
    image->matte = matte ? MagickTrue : MagickFalse;
    Took(matte ? Branch::MatteSet : Branch::MatteCleared);
    if (TookBrokenBranch()) SpoilForTesting(image.get());
    return SetImageRegistry(ImageRegistryType, to.c_str(), image.get(), exception.get()) != MagickFalse;
}

}  // namespace pixvane
