/*
 * Turns the alpha of a picture held in the library's registry into grey levels, or switches its
 * alpha flag, by working on the pixels directly instead of evaluating an fx expression. The
 * per-pixel rule sits in one row function, shared by a pass that rewrites a whole picture and
 * registers it under another name, and by a reader that hands out mask rows on request. The flag
 * switch changes no pixel values of its own and declines when that would give another picture.
 * Only the whole-picture pass throws on failure; the other two answer with an empty or false
 * result.
 */
#include "AlphaPasses.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "conversion/FastPaths.h"
#include "conversion/MagickHandles.h"
#include "conversion/MagickLibrary.h"

namespace pixvane {

namespace {

// fx evaluates QuantumRange x (QuantumScale x alpha) for each colour
// channel, which rounds back to the alpha value itself; "-negate" then
// subtracts each from QuantumRange and "+matte" stops reading alpha.
void AlphaFxOfRow(const Image* image, PixelPacket* q, AlphaFx fx) {
    // Opacity runs against alpha: an opaque pixel has opacity 0, so alpha is QuantumRange and the
    // mask 0 (black), while a fully transparent one gives QuantumRange (white). Without matte the
    // stored opacity is ignored and every pixel counts as opaque. The opacity itself is left as it
    // was.
    const bool mask = fx == AlphaFx::MaskOfTransparency;
    for (size_t x = 0; x < image->columns; ++x, ++q) {
        const Quantum alpha = image->matte ? static_cast<Quantum>(QuantumRange - q->opacity) : QuantumRange;
        q->red = q->green = q->blue = mask ? static_cast<Quantum>(QuantumRange - alpha) : alpha;
    }
}

class TMaskRows final : public TPreparedRows {
public:
    TMaskRows(TImageRef picture, TImageRef attributes)
        : picture_(std::move(picture)),
          attributes_(std::move(attributes)),
          view_(AcquireVirtualCacheView(picture_.get(), exception_.get())),
          row_(picture_->columns) {}

    const Image* Attributes() const override { return attributes_.get(); }
    std::size_t Columns() const override { return picture_->columns; }
    std::size_t Rows() const override { return picture_->rows; }
    // The returned row lives in row_ and is overwritten by the next call. The view's pixels are
    // read-only, hence the copy before the conversion. Null means that the row could not be read.
    const PixelPacket* Row(ssize_t y) override {
        const PixelPacket* p = GetCacheViewVirtualPixels(view_.get(), 0, y, picture_->columns, 1, exception_.get());
        if (!p) return nullptr;
        std::copy(p, p + picture_->columns, row_.begin());
        AlphaFxOfRow(picture_.get(), row_.data(), AlphaFx::MaskOfTransparency);
        if (y == 0 && FastPathBrokenForTesting(FastPath::AlphaPass)) row_[0].red ^= 1;
        return row_.data();
    }

private:
    // The order of these members matters: view_ is built from exception_ and picture_, and being
    // declared after them it is also destroyed before them.
    const TException exception_;
    const TImageRef picture_;
    const TImageRef attributes_;
    const TCacheView view_;
    std::vector<PixelPacket> row_;
};

}  // namespace

TOpenRows MaskOfTransparencyApart(const std::string& from) {
    const TException exception;
    std::shared_ptr<Image> picture(RegisteredImage(from, exception).release(), TMagickDeleter{});
    if (!picture) return {};
    std::shared_ptr<Image> attributes(AttributesPicture(
                                          picture.get(),
                                          [&](Image* header) {
                                              if (SetImageStorageClass(header, DirectClass) == MagickFalse)
                                                  return false;
                                              header->matte = MagickFalse;
                                              return true;
                                          },
                                          exception.get())
                                          .release(),
                                      TMagickDeleter{});
    if (!attributes) return {};
    // Each reader has copies of its own: their views and settings are not
    // for two threads at once.
    auto opening = std::make_shared<std::mutex>();
    // The captured pointers keep both pictures alive for as long as the opener exists. The lock
    // lets one thread at a time clone from them; a failed clone gives null.
    return [picture, attributes, opening]() -> std::unique_ptr<TPreparedRows> {
        const std::lock_guard lock(*opening);
        const TException exception;
        TImageRef ownPicture(CloneImage(picture.get(), 0, 0, MagickTrue, exception.get()));
        TImageRef ownAttributes(CloneImage(attributes.get(), 0, 0, MagickTrue, exception.get()));
        if (!ownPicture || !ownAttributes) return nullptr;
        return std::make_unique<TMaskRows>(std::move(ownPicture), std::move(ownAttributes));
    };
}

void ApplyAlphaFx(const std::string& from, const std::string& to, AlphaFx fx) {
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    // In a palette picture the colours come from the colormap, so values written to single pixels
    // need direct storage first.
    bool ok = image && SetImageStorageClass(image.get(), DirectClass) != MagickFalse;
    if (ok) {
        const bool mask = fx == AlphaFx::MaskOfTransparency;
        const TCacheView view(AcquireAuthenticCacheView(image.get(), exception.get()));
        for (ssize_t y = 0; ok && y < static_cast<ssize_t>(image->rows); ++y) {
            PixelPacket* q = GetCacheViewAuthenticPixels(view.get(), 0, y, image->columns, 1, exception.get());
            if (!q) {
                ok = false;
                break;
            }
            AlphaFxOfRow(image.get(), q, fx);
            ok = SyncCacheViewAuthenticPixels(view.get(), exception.get()) != MagickFalse;
        }
        // Cleared only after the last row: AlphaFxOfRow reads the flag, and without it the
        // remaining rows would count as opaque and come out black.
        if (mask) image->matte = MagickFalse;
    }
    if (ok && FastPathBrokenForTesting(FastPath::AlphaPass)) SpoilForTesting(image.get());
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
        if (!p) return false;
        for (size_t x = 0; x < image->columns; ++x)
            if (p[x].opacity != OpaqueOpacity) return false;
    }
    return true;
}

}  // namespace

bool SetMatteSharingPixels(const std::string& from, const std::string& to, bool matte) {
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    // Turning matte on makes stored opacities count, so a single non-opaque value hidden until now
    // would show; that case is declined, as is an unreadable row. The scan is skipped when matte
    // is already on or is being turned off.
    if (!image || (image->matte == MagickFalse && matte && !AllOpaque(image.get(), exception.get()))) return false;
    image->matte = matte ? MagickTrue : MagickFalse;
    if (FastPathBrokenForTesting(FastPath::AlphaPass)) SpoilForTesting(image.get());
    return SetImageRegistry(ImageRegistryType, to.c_str(), image.get(), exception.get()) != MagickFalse;
}

}  // namespace pixvane
