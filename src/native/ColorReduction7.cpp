#include "native/ColorReduction.h"

#include "core/Progress.h"

#include "magick/MagickHandles.h"
#include "native/CpuVariants.h"
#include "native/FastPaths.h"
#include "native/Octree.h"
#include "native/Pixels7.h"

#include "magick/MagickApi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// "-colors N -dither" as ImageMagick 7.1.1-43 writes it (quantize.c,
// ImageMagick License): the same octree as version 6, read in alpha
// rather than opacity, with these differences that change results: a
// transparent pixel equals any other transparent pixel while runs are
// counted; a node is merged into its parent only while the tree has more
// nodes than wanted colours; the dither's weights fall from the oldest
// error to the newest and are scaled by a sixteenth, not made to sum to
// one; the Hilbert curve's level is the base-two logarithm of the longer
// side, rounded up; a dithered pixel is rounded as it is clamped. The
// picture's pixels are read where the library keeps them (or copied once),
// the indexes kept apart, and the result written back row by row. Grey
// pictures, pictures whose own table already fits and pictures not in sRGB
// are left to the library.

namespace pixvane {

namespace {

using octree::DoublePixel;
using octree::MaxTreeDepth;
using octree::Node;

constexpr int ErrorQueueLength = octree::ErrorQueue::Length;
constexpr double ErrorRelativeWeight = 1.0 / 16;  // PerceptibleReciprocal(16), exact

class Quantizer7 {
public:
    // `pixels`: the picture's, valid until the dither is done.
    Quantizer7(Image* image, const Rgba* pixels, std::size_t depth, std::size_t maximumColors)
        : image_(image),
          pixels_(pixels),
          tree_(image->alpha_trait != UndefinedPixelTrait, std::clamp<std::size_t>(depth, 2, MaxTreeDepth),
                maximumColors, /*mergeOnlyOverWanted=*/true) {
        Took(tree_.associate_alpha ? Branch::ReduceAlpha : Branch::ReduceColour);
    }

    void Classify();
    void ClassifyBody();
    void Reduce() { tree_.Reduce(); }
    bool SetColormap(ExceptionInfo* exception);
    // The curve over the picture: each pixel's colour-table index.
    void Dither(std::vector<std::uint8_t>& indexes);
    std::size_t colors() const { return tree_.colors; }

private:
    DoublePixel Associate(const Rgba& p) const {
        DoublePixel pixel;
        if (!tree_.associate_alpha || p.alpha == OpaqueAlpha) {
            pixel.red = (double)p.red;
            pixel.green = (double)p.green;
            pixel.blue = (double)p.blue;
            pixel.opacity = (double)p.alpha;
            return pixel;
        }
        const double alpha = QuantumScale * (double)p.alpha;
        pixel.red = alpha * (double)p.red;
        pixel.green = alpha * (double)p.green;
        pixel.blue = alpha * (double)p.blue;
        pixel.opacity = (double)p.alpha;
        return pixel;
    }

    // The library's IsPixelEquivalent on whole quantum values.
    bool Equivalent(const Rgba& p, const Rgba& q) const {
        if (p.alpha != q.alpha) return false;
        if (p.alpha == TransparentAlpha) return true;
        return p.red == q.red && p.green == q.green && p.blue == q.blue;
    }

    void Step(octree::Move direction);
    void StepBody(octree::Move direction);
    void Walk();

    Image* image_;
    const Rgba* pixels_;
    octree::Tree tree_;

    std::uint8_t* indexes_ = nullptr;
    std::vector<DoublePixel> associated_;
    std::optional<octree::ColourCache> cache_;
    octree::ErrorQueue errors_;
    ssize_t x_ = 0, y_ = 0;
};

void Quantizer7::Classify() { Vectorised<&Quantizer7::ClassifyBody>(this); }

PIXVANE_VECTOR_BODY void Quantizer7::ClassifyBody() {
    const std::size_t columns = image_->columns, rows = image_->rows;
    bool full = true;
    for (std::size_t y = 0; y < rows; ++y) {
        // A stop asked for ends the pass; the caller throws.
        if (CancelRequested()) return;
        if (tree_.nodes > octree::MaxNodes) {
            Took(Branch::ReducePruneLevel);
            tree_.PruneLevel(tree_.root);
            tree_.depth--;
        }
        const Rgba* row = pixels_ + y * columns;
        std::size_t count;
        for (std::size_t x = 0; x < columns; x += count) {
            for (count = 1; x + count < columns; count++)
                if (!Equivalent(row[x], row[x + count])) break;
            const DoublePixel pixel = Associate(row[x]);
            tree_.Add(pixel, count, full ? MaxTreeDepth : tree_.depth, (double)OpaqueAlpha);
        }
        if (full && tree_.colors > tree_.maximum_colors) {
            tree_.PruneToCubeDepth(tree_.root);
            full = false;
        }
    }
}

// The colour table: each leaf's mean, alpha first (colours stored weighted
// by alpha are divided back out).
bool Quantizer7::SetColormap(ExceptionInfo* exception) {
    const std::size_t number = std::max(tree_.maximum_colors, tree_.colors);
    if (AcquireImageColormap(image_, number, exception) == MagickFalse) return false;
    image_->colors = 0;
    tree_.ForEachColour([this](Node* node) {
        PixelInfo* q = image_->colormap + image_->colors;
        double alpha = (double)((MagickOffsetType)node->number_unique);
        alpha = PerceptibleReciprocal(alpha);
        if (!tree_.associate_alpha) {
            q->red = (double)ClampToQuantum(alpha * (double)QuantumRange * node->total_color.red);
            q->green = (double)ClampToQuantum(alpha * (double)QuantumRange * node->total_color.green);
            q->blue = (double)ClampToQuantum(alpha * (double)QuantumRange * node->total_color.blue);
            q->alpha = (double)OpaqueAlpha;
        } else {
            const double opacity = (double)(alpha * (double)QuantumRange * node->total_color.opacity);
            q->alpha = (double)ClampToQuantum(opacity);
            if (q->alpha == (double)OpaqueAlpha) {
                q->red = (double)ClampToQuantum(alpha * (double)QuantumRange * node->total_color.red);
                q->green = (double)ClampToQuantum(alpha * (double)QuantumRange * node->total_color.green);
                q->blue = (double)ClampToQuantum(alpha * (double)QuantumRange * node->total_color.blue);
            } else {
                double gamma = (double)(QuantumScale * q->alpha);
                gamma = PerceptibleReciprocal(gamma);
                q->red = (double)ClampToQuantum(alpha * gamma * (double)QuantumRange * node->total_color.red);
                q->green = (double)ClampToQuantum(alpha * gamma * (double)QuantumRange * node->total_color.green);
                q->blue = (double)ClampToQuantum(alpha * gamma * (double)QuantumRange * node->total_color.blue);
            }
        }
        node->color_number = image_->colors++;
    });
    if (image_->colors != number) {
        image_->colormap =
            static_cast<PixelInfo*>(ResizeQuantumMemory(image_->colormap, image_->colors + 1, sizeof(*image_->colormap)));
        if (!image_->colormap) return false;
    }
    return true;
}

void Quantizer7::Dither(std::vector<std::uint8_t>& indexes) {
    indexes.assign(image_->columns * image_->rows, 0);
    indexes_ = indexes.data();
    Walk();
}

void Quantizer7::Walk() {
    double weight = 1.0;
    for (int i = 0; i < ErrorQueueLength; i++) {
        // The library multiplies each error by a sixteenth, the diffusion
        // (1) and this weight in that order: scaling by a power of two is
        // exact, so the product can be taken once.
        errors_.weights[i] = ErrorRelativeWeight * 1.0 * PerceptibleReciprocal(weight);
        weight *= std::exp(std::log(1.0 / ErrorRelativeWeight) / (ErrorQueueLength - 1.0));
    }
    cache_.emplace(tree_.associate_alpha);

    const std::size_t colors = image_->colors;
    std::vector<octree::Candidate> candidates(colors);
    associated_.resize(colors);
    for (std::size_t n = 0; n < colors; ++n) {
        const PixelInfo* p = image_->colormap + n;
        double alpha = 1.0;
        if (tree_.associate_alpha) alpha = (MagickRealType)(QuantumScale * p->alpha);
        candidates[n] = octree::Candidate{{alpha * p->red, alpha * p->green, alpha * p->blue, p->alpha}, n};
        DoublePixel& a = associated_[n];
        if (!tree_.associate_alpha || p->alpha == (double)OpaqueAlpha) {
            a = {p->red, p->green, p->blue, p->alpha};
        } else {
            const double s = (double)(QuantumScale * p->alpha);
            a = {s * p->red, s * p->green, s * p->blue, p->alpha};
        }
    }
    tree_.SetCandidates(std::move(candidates));

    errors_.Clear();
    x_ = y_ = 0;
    const std::size_t extent = std::max(image_->columns, image_->rows);
    std::size_t level = (std::size_t)std::log2((double)extent);
    if ((std::size_t(1) << level) < extent) level++;
    // A stop asked for ends the walk (looked at every 65536 steps).
    std::size_t steps = 0;
    if (level > 0) octree::Hilbert(level, octree::Move::North, [this, &steps](octree::Move m) {
        if ((++steps & 0xffff) == 0) ThrowIfCancelled();
        Step(m);
    });
    Step(octree::Move::Forget);
}

void Quantizer7::Step(octree::Move direction) { Vectorised<&Quantizer7::StepBody>(this, direction); }

PIXVANE_VECTOR_BODY void Quantizer7::StepBody(octree::Move direction) {
    if (x_ >= 0 && x_ < (ssize_t)image_->columns && y_ >= 0 && y_ < (ssize_t)image_->rows) {
        const std::size_t at = std::size_t(y_) * image_->columns + std::size_t(x_);
        const DoublePixel pixel = errors_.Spread(Associate(pixels_[at]), tree_.associate_alpha);
        const octree::Bits bits = octree::BitsOf(pixel);
        std::uint16_t& cached = (*cache_)[tree_.CacheCell(bits)];
        if (cached == 0) cached = static_cast<std::uint16_t>(tree_.Closest(pixel, bits) + 1);
        const std::size_t index = cached - 1u;
        indexes_[at] = static_cast<std::uint8_t>(index);
        errors_.Push(pixel, associated_[index], tree_.associate_alpha);
    }
    octree::Advance(direction, x_, y_);
}

// Whether the library's reduction of `image` to `colors` is the one done
// here: sRGB, red, green and blue (and alpha) alone, not grey, not a
// table that already fits, the error spread in full.
bool TakenHere(const Image* image, std::size_t colors, ExceptionInfo* exception) {
    if (image->colorspace != sRGBColorspace || image->columns == 0 || image->rows == 0) return false;
    if (image->storage_class == PseudoClass && image->colors <= colors) return false;
    if (image->read_mask != MagickFalse || image->write_mask != MagickFalse) return false;
    if (GetImageArtifact(image, "dither:diffusion-amount") != nullptr) return false;
    const std::size_t expected = (image->alpha_trait != UndefinedPixelTrait ? 4 : 3) +
                                 (image->storage_class == PseudoClass ? 1 : 0);
    if (GetPixelChannels(image) != expected) return false;
    const ImageType type = IdentifyImageGray(image, exception);
    return type != GrayscaleType && type != GrayscaleAlphaType && type != BilevelType;
}

// Reduces `image` in place; false where the library would treat it
// otherwise.
bool ReduceInPlace(Image* image, std::size_t colors, std::string& failure, ExceptionInfo* exception) {
    if (!TakenHere(image, colors, exception)) return false;
    std::size_t depth = 1;
    for (std::size_t c = colors; c != 0; depth++) c >>= 2;
    if (depth > 2) depth--;  // dithered
    if (image->alpha_trait != UndefinedPixelTrait && depth > 5) depth--;
    std::vector<std::uint8_t> indexes;
    {
        // The pixels are read until the dither is done, before any is written.
        std::vector<Rgba> copy;
        const TCacheView reading(AcquireVirtualCacheView(image, exception));
        const Rgba* pixels = PixelsOf(image, reading.get(), copy, exception);
        if (!pixels) return false;
        Quantizer7 quantizer(image, pixels, depth, colors);
        quantizer.Classify();
        ThrowIfCancelled();
        quantizer.Reduce();
        if (!quantizer.SetColormap(exception)) {
            failure = "memory allocation failed";
            return true;
        }
        Took(Branch::ReduceInCache);
        quantizer.Dither(indexes);
    }
    if (TookBrokenBranch()) indexes[0] ^= 1;
    // Each pixel its index; the library's SyncImage gives it its colour, as
    // after its own dither.
    const TCacheView view(AcquireAuthenticCacheView(image, exception));
    for (std::size_t y = 0; y < image->rows; ++y) {
        Quantum* q = GetCacheViewAuthenticPixels(view.get(), 0, (ssize_t)y, image->columns, 1, exception);
        if (!q) {
            failure = "unable to reduce colours";
            return true;
        }
        // The first access lays the pixels out anew with the index the
        // colour table brought.
        const std::size_t channels = GetPixelChannels(image);
        const std::uint8_t* index = indexes.data() + y * image->columns;
        for (std::size_t x = 0; x < image->columns; ++x, q += channels) SetPixelIndex(image, (Quantum)index[x], q);
        if (SyncCacheViewAuthenticPixels(view.get(), exception) == MagickFalse) {
            failure = "unable to reduce colours";
            return true;
        }
    }
    if (SyncImage(image, exception) == MagickFalse) failure = "unable to reduce colours";
    return true;
}

}  // namespace

bool ReduceColorsDithered(const std::string& from, const std::string& to, std::size_t colors) {
    ForgetTakenBranches();
    // One byte an index: the renditions' 256 and 16 colours.
    if (colors == 0 || colors > 256) return false;
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    if (!image) return false;
    bool handled = false;
    std::string failure;
    try {
        handled = ReduceInPlace(image.get(), colors, failure, exception.get());
    } catch (const std::bad_alloc&) {
        handled = true;
        failure = "memory allocation failed";
    }
    if (handled && failure.empty() &&
        SetImageRegistry(ImageRegistryType, to.c_str(), image.get(), exception.get()) == MagickFalse)
        failure = "unable to store the reduced picture";
    if (!failure.empty()) throw std::runtime_error(failure);
    return handled;
}

// Kept apart from the library's cache only on version 6.
TOpenRows ReduceColorsDitheredApart(const std::string&, std::size_t) { return {}; }

}  // namespace pixvane
