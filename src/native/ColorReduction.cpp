#include "native/ColorReduction.h"

#include "core/Progress.h"

#include "magick/MagickHandles.h"
#include "native/FastPaths.h"
#include "native/CpuVariants.h"
#include "native/Octree.h"

#include "magick/MagickApi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <stdexcept>
#include <vector>

// The library reduces colours with an octree (classify every pixel, prune
// the tree down to the wanted number of leaves, use each leaf's mean) and
// then walks a Hilbert curve, spreading each pixel's error over the next
// sixteen. Its dither reads and writes the picture one pixel at a time
// through its pixel cache, which is where nearly all of its time goes.
//
// What follows is that algorithm as ImageMagick 6.9.11-60 writes it
// (quantize.c, ImageMagick License), step for step and in the same order of
// arithmetic, so that every colour, index and pixel comes out the same; it
// works on the picture's pixels in memory instead. The tests hold it to the
// library's own result; any other release, or a process where a check on a
// small picture disagrees, takes the library's own path (FastPaths.h).


namespace pixvane {

namespace {

using octree::DoublePixel;
using octree::MaxTreeDepth;
using octree::Move;
using octree::Node;

constexpr int ErrorQueueLength = octree::ErrorQueue::Length;

class Quantizer {
public:
    // `image` takes the colour table; `picture` gives the pixels, the same
    // picture or one with its pixels and attributes.
    Quantizer(Image* image, const Image* picture, std::size_t depth, std::size_t maximumColors)
        : image_(image),
          picture_(picture),
          tree_(image->matte != MagickFalse, std::clamp<std::size_t>(depth, 2, MaxTreeDepth), maximumColors,
                /*mergeOnlyOverWanted=*/false) {
        Took(tree_.associate_alpha ? Branch::ReduceAlpha : Branch::ReduceColour);
    }

    bool Classify(ExceptionInfo* exception);
    void Reduce() { tree_.Reduce(); }
    void DefineColormap();
    // Dithers the picture's pixels in memory at `pixels`, the indexes going
    // to `indexes`; or, a block at a time as the curve reaches it (read
    // through `view`), into one byte per pixel at `bytes` (at most 256
    // colours).
    void Dither(PixelPacket* pixels, IndexPacket* indexes);
    void Dither(CacheView* view, std::uint8_t* bytes);

    std::size_t colors() const { return tree_.colors; }

private:
    DoublePixel Associate(const PixelPacket& p) const {
        DoublePixel pixel;
        if (!tree_.associate_alpha || p.opacity == OpaqueOpacity) {
            pixel.red = (MagickRealType)GetPixelRed(&p);
            pixel.green = (MagickRealType)GetPixelGreen(&p);
            pixel.blue = (MagickRealType)GetPixelBlue(&p);
            pixel.opacity = (MagickRealType)GetPixelOpacity(&p);
            return pixel;
        }
        const MagickRealType alpha = (MagickRealType)(QuantumScale * (QuantumRange - GetPixelOpacity(&p)));
        pixel.red = alpha * GetPixelRed(&p);
        pixel.green = alpha * GetPixelGreen(&p);
        pixel.blue = alpha * GetPixelBlue(&p);
        pixel.opacity = (MagickRealType)GetPixelOpacity(&p);
        return pixel;
    }

    bool SameColor(const PixelPacket* p, const PixelPacket* q) const {
        if (p->red != q->red || p->green != q->green || p->blue != q->blue) return false;
        return !(image_->matte != MagickFalse && p->opacity != q->opacity);
    }

    void ClassifyRow(const PixelPacket* p, std::size_t depth);
    void ClassifyRowBody(const PixelPacket* p, std::size_t depth);
    void PrepareCandidates();
    // One step each, with the processor's widest vectors; the same body.
    // Blocks: the pixels come a block at a time (Dither without `pixels`).
    void Step(Move direction);
    void StepInBlocks(Move direction);
    template <bool Blocks>
    void StepBody(Move direction);
    void ReadBlock();

    Image* image_;  // the picture being reduced (its attributes and colour table)
    const Image* picture_;  // its pixels
    octree::Tree tree_;

    // Dithering. The pixels at hand are those of columns [block_x0_,
    // block_x1_) and rows [block_y0_, block_y1_), `stride_` a row; only the
    // pixels in memory given to Dither are written.
    void Walk();
    const PixelPacket* pixels_ = nullptr;
    PixelPacket* written_ = nullptr;
    IndexPacket* indexes_ = nullptr;
    std::uint8_t* bytes_ = nullptr;
    ssize_t block_x0_ = 0, block_y0_ = 0, block_x1_ = 0, block_y1_ = 0;
    std::size_t stride_ = 0;
    CacheView* view_ = nullptr;
    std::vector<PixelPacket> block_;
    std::optional<octree::ColourCache> cache_;
    octree::ErrorQueue errors_;
    std::vector<DoublePixel> associated_;  // each colour as the errors are measured from it
    ssize_t x_ = 0, y_ = 0;
};

void Quantizer::ClassifyRow(const PixelPacket* p, std::size_t depth) {
    Vectorised<&Quantizer::ClassifyRowBody>(this, p, depth);
}

PIXVANE_VECTOR_BODY void Quantizer::ClassifyRowBody(const PixelPacket* p, std::size_t depth) {
    const ssize_t columns = (ssize_t)picture_->columns;
    std::size_t count;
    for (ssize_t x = 0; x < columns; x += (ssize_t)count) {
        for (count = 1; (x + (ssize_t)count) < columns; count++)
            if (!SameColor(p, p + count)) break;
        tree_.Add(Associate(*p), count, depth, (double)OpaqueOpacity);
        p += count;
    }
}

// The first colours go to the full depth; once there are more than wanted,
// the tree is cut to its working depth, and cut a level further whenever it
// grows too large.
bool Quantizer::Classify(ExceptionInfo* exception) {
    const ssize_t rows = (ssize_t)picture_->rows;
    bool full = true;
    // A view of its own: the picture's pixels may be shared with another
    // thread's copy of it.
    const TCacheView view(AcquireVirtualCacheView(picture_, exception));
    for (ssize_t y = 0; y < rows; y++) {
        ThrowIfCancelled();  // a stop asked for ends the pass
        const PixelPacket* p = GetCacheViewVirtualPixels(view.get(), 0, y, picture_->columns, 1, exception);
        if (!p) return false;
        if (tree_.nodes > octree::MaxNodes) {
            Took(Branch::ReducePruneLevel);
            tree_.PruneLevel(tree_.root);
            tree_.depth--;
        }
        ClassifyRow(p, full ? MaxTreeDepth : tree_.depth);
        if (full && tree_.colors > tree_.maximum_colors) {
            tree_.PruneToCubeDepth(tree_.root);
            full = false;
        }
    }
    return true;
}

void Quantizer::DefineColormap() {
    tree_.ForEachColour([this](Node* node) {
        PixelPacket* q = image_->colormap + image_->colors;
        MagickRealType alpha = (MagickRealType)((MagickOffsetType)node->number_unique);
        alpha = PerceptibleReciprocal(alpha);
        if (tree_.associate_alpha)
            SetPixelOpacity(q, ClampToQuantum((MagickRealType)(alpha * QuantumRange * node->total_color.opacity)));
        else
            SetPixelOpacity(q, OpaqueOpacity);
        if (q->opacity == OpaqueOpacity) {
            SetPixelRed(q, ClampToQuantum((MagickRealType)(alpha * QuantumRange * node->total_color.red)));
            SetPixelGreen(q, ClampToQuantum((MagickRealType)(alpha * QuantumRange * node->total_color.green)));
            SetPixelBlue(q, ClampToQuantum((MagickRealType)(alpha * QuantumRange * node->total_color.blue)));
        } else {
            // Stored premultiplied by alpha: divided back out.
            double gamma = (double)(QuantumScale * (QuantumRange - (double)q->opacity));
            gamma = PerceptibleReciprocal(gamma);
            SetPixelRed(q, ClampToQuantum((MagickRealType)(alpha * gamma * QuantumRange * node->total_color.red)));
            SetPixelGreen(q, ClampToQuantum((MagickRealType)(alpha * gamma * QuantumRange * node->total_color.green)));
            SetPixelBlue(q, ClampToQuantum((MagickRealType)(alpha * gamma * QuantumRange * node->total_color.blue)));
        }
        node->color_number = image_->colors++;
    });
}

// Each colour's terms of the distance, as the library computes them.
void Quantizer::PrepareCandidates() {
    const Image* image = image_;
    std::vector<octree::Candidate> candidates(image->colors);
    associated_.resize(image->colors);
    for (std::size_t n = 0; n < image->colors; ++n) {
        const PixelPacket* p = image->colormap + n;
        MagickRealType alpha = 1.0;
        if (tree_.associate_alpha) alpha = (MagickRealType)(QuantumScale * GetPixelAlpha(p));
        candidates[n] = octree::Candidate{{alpha * GetPixelRed(p), alpha * GetPixelGreen(p), alpha * GetPixelBlue(p),
                                           (double)GetPixelAlpha(p)},
                                          n};
        associated_[n] = Associate(*p);
    }
    tree_.SetCandidates(std::move(candidates));
}

void Quantizer::Dither(PixelPacket* pixels, IndexPacket* indexes) {
    pixels_ = written_ = pixels;
    indexes_ = indexes;
    view_ = nullptr;
    Walk();
}

void Quantizer::Dither(CacheView* view, std::uint8_t* bytes) {
    pixels_ = written_ = nullptr;
    bytes_ = bytes;
    view_ = view;
    Walk();
}

void Quantizer::Walk() {
    const Image* image = picture_;
    // Weights along a curve of exponential decay, the newest error heaviest.
    MagickRealType weight = 1.0;
    for (int i = 0; i < ErrorQueueLength; i++) {
        errors_.weights[ErrorQueueLength - i - 1] = PerceptibleReciprocal(weight);
        weight *= std::exp(std::log(((double)QuantumRange + 1.0)) / (ErrorQueueLength - 1.0));
    }
    weight = 0.0;
    for (int i = 0; i < ErrorQueueLength; i++) weight += errors_.weights[i];
    MagickRealType sum = 0.0;
    for (int i = 0; i < ErrorQueueLength; i++) {
        errors_.weights[i] /= weight;
        sum += errors_.weights[i];
    }
    errors_.weights[0] += 1.0 - sum;

    cache_.emplace(tree_.associate_alpha);

    PrepareCandidates();
    // Without pixels in memory, a block is read when the curve first steps
    // into it; the curve covers each before it leaves.
    block_x0_ = block_y0_ = block_x1_ = block_y1_ = 0;
    errors_.Clear();
    x_ = 0;
    y_ = 0;
    ssize_t i = std::max((ssize_t)image->columns, (ssize_t)image->rows);
    std::size_t depth;
    for (depth = 1; i != 0; depth++) i >>= 1;
    if ((ssize_t)(1L << depth) < std::max((ssize_t)image->columns, (ssize_t)image->rows)) depth++;
    // A stop asked for ends the walk (looked at every 65536 steps).
    std::size_t steps = 0;
    if (view_) {
        if (depth > 1) octree::Hilbert(depth - 1, Move::North, [this, &steps](Move m) {
            if ((++steps & 0xffff) == 0) ThrowIfCancelled();
            StepInBlocks(m);
        });
        StepInBlocks(Move::Forget);
    } else {
        if (depth > 1) octree::Hilbert(depth - 1, Move::North, [this, &steps](Move m) {
            if ((++steps & 0xffff) == 0) ThrowIfCancelled();
            Step(m);
        });
        Step(Move::Forget);
    }
}

// The aligned block of the picture around the curve's position, read into
// memory; or the whole picture, where its pixels are in memory already.
void Quantizer::ReadBlock() {
    if (const PixelPacket* whole = PixelsInMemory(picture_, view_, &image_->exception)) {
        pixels_ = whole;
        block_x0_ = block_y0_ = 0;
        block_x1_ = (ssize_t)picture_->columns;
        block_y1_ = (ssize_t)picture_->rows;
        stride_ = picture_->columns;
        return;
    }
    constexpr ssize_t Side = 256;  // a power of two: the curve covers such blocks one by one
    block_x0_ = x_ & ~(Side - 1);
    block_y0_ = y_ & ~(Side - 1);
    block_x1_ = std::min<ssize_t>(block_x0_ + Side, (ssize_t)picture_->columns);
    block_y1_ = std::min<ssize_t>(block_y0_ + Side, (ssize_t)picture_->rows);
    stride_ = std::size_t(block_x1_ - block_x0_);
    const std::size_t rows = std::size_t(block_y1_ - block_y0_);
    const PixelPacket* p = view_ ? GetCacheViewVirtualPixels(view_, block_x0_, block_y0_, stride_, rows, &image_->exception)
                                 : nullptr;
    if (!p) throw std::runtime_error("unable to read the picture");
    block_.assign(p, p + stride_ * rows);
    pixels_ = block_.data();
}

// One pixel of the curve: its colour plus the queued errors, the nearest
// palette colour (remembered per cell of colour space), and the new error.
// The four channels go side by side in wider vectors where the processor
// has them, rounding each as alone.
template <bool Blocks>
PIXVANE_VECTOR_BODY void Quantizer::StepBody(Move direction) {
    const Image* image = image_;
    if (x_ >= 0 && x_ < (ssize_t)picture_->columns && y_ >= 0 && y_ < (ssize_t)picture_->rows) {
        const std::size_t at = std::size_t(y_) * picture_->columns + std::size_t(x_);
        const PixelPacket* q = pixels_ + at;
        if constexpr (Blocks) {
            if (x_ < block_x0_ || x_ >= block_x1_ || y_ < block_y0_ || y_ >= block_y1_) ReadBlock();
            q = pixels_ + std::size_t(y_ - block_y0_) * stride_ + std::size_t(x_ - block_x0_);
        }
        const DoublePixel pixel = errors_.Spread(Associate(*q), tree_.associate_alpha);
        const octree::Bits bits = octree::BitsOf(pixel);
        std::uint16_t& cached = (*cache_)[tree_.CacheCell(bits)];
        if (cached == 0) cached = static_cast<std::uint16_t>(tree_.Closest(pixel, bits) + 1);
        const std::size_t index = cached - 1u;
        if constexpr (Blocks) {
            bytes_[at] = static_cast<std::uint8_t>(index);
        } else {
            indexes_[at] = (IndexPacket)index;
            SetPixelRgb(written_ + at, image->colormap + index);
            if (tree_.associate_alpha) SetPixelOpacity(written_ + at, image->colormap[index].opacity);
        }
        errors_.Push(pixel, associated_[index], tree_.associate_alpha);
    }
    octree::Advance(direction, x_, y_);
}

void Quantizer::Step(Move direction) { Vectorised<&Quantizer::StepBody<false>>(this, direction); }
void Quantizer::StepInBlocks(Move direction) { Vectorised<&Quantizer::StepBody<true>>(this, direction); }
// The tree depth that the library picks for a dithered reduction; full
// depth for a grey picture, whose levels all lie on one line.
std::size_t TreeDepth(Image* image, std::size_t maximumColors) {
    std::size_t depth = 1;
    for (std::size_t colors = maximumColors; colors != 0; depth++) colors >>= 2;
    if (depth > 2) depth--;  // dithered
    if (image->matte != MagickFalse && depth > 5) depth--;
    if (SetImageGray(image, &image->exception) != MagickFalse) {
        Took(Branch::ReduceGrey);
        depth = MaxTreeDepth;
    }
    return depth;
}

// Before it reduces an opaque grey picture the library gives it a colour
// table of its grey levels; the reduction replaces that table and every
// index, and what stays is the picture's type.
void MarkGrayscale(Image* image) {
    Took(Branch::ReduceGreyOpaque);
    image->type = GrayscaleType;
    if (SetImageMonochrome(image, &image->exception) != MagickFalse) image->type = BilevelType;
}

// The colour-table size and tree depth for reducing `image` to `colors`:
// a picture that already has a table of at most that many colours is
// reduced to its own number at full depth (the library's
// CompressImageColormap). False for a picture the library treats otherwise.
bool TableOf(const Image* image, std::size_t colors, std::size_t& maximum, std::size_t& depth, ExceptionInfo* exception) {
    if ((image->colorspace != sRGBColorspace && image->colorspace != GRAYColorspace) || image->columns == 0 ||
        image->rows == 0)
        return false;
    maximum = colors;
    depth = 0;
    if (image->storage_class == PseudoClass && image->colors <= colors) {
        if (image->colors == 0 || IsPaletteImage(image, exception) == MagickFalse) return false;
        Took(Branch::ReducePalette);
        maximum = image->colors;
        depth = MaxTreeDepth;
    }
    return true;
}

// What the library makes of a picture's grey levels before it reduces it
// (its type and colourspace); the tree depth, where not yet set.
void SettleGrey(Image* image, std::size_t maximum, std::size_t& depth) {
    if (image->matte == MagickFalse && SetImageGray(image, &image->exception) != MagickFalse) MarkGrayscale(image);
    if (depth == 0) depth = TreeDepth(image, maximum);
}

// Reduces `image` in place as "-colors N -dither" does; false if it is a
// picture the library would treat otherwise, or if its pixels are not all
// at hand.
bool ReduceInPlace(Image* image, std::size_t colors, std::string& failure) {
    ExceptionInfo* exception = &image->exception;
    std::size_t maximum = 0, depth = 0;
    if (!TableOf(image, colors, maximum, depth, exception)) return false;
    SettleGrey(image, maximum, depth);
    Quantizer quantizer(image, image, depth, maximum);
    if (!quantizer.Classify(exception)) return false;
    quantizer.Reduce();

    if (AcquireImageColormap(image, std::max(quantizer.colors(), maximum)) == MagickFalse) {
        failure = "memory allocation failed";
        return true;
    }
    image->colors = 0;
    quantizer.DefineColormap();
    const TCacheView view(AcquireAuthenticCacheView(image, exception));
    PixelPacket* pixels = GetCacheViewAuthenticPixels(view.get(), 0, 0, image->columns, image->rows, exception);
    IndexPacket* indexes = pixels ? GetCacheViewAuthenticIndexQueue(view.get()) : nullptr;
    if (!pixels || !indexes) return false;
    Took(Branch::ReduceInCache);
    quantizer.Dither(pixels, indexes);
    if (TookBrokenBranch()) indexes[0] = static_cast<IndexPacket>(indexes[0] ^ 1);
    if (SyncCacheViewAuthenticPixels(view.get(), exception) == MagickFalse || SyncImage(image) == MagickFalse)
        failure = "unable to reduce colours";
    return true;
}

// Whether every pixel is black or white.
bool AllMonochrome(const Image* image, ExceptionInfo* exception) {
    const TCacheView view(AcquireVirtualCacheView(image, exception));
    for (ssize_t y = 0; y < (ssize_t)image->rows; ++y) {
        const PixelPacket* p = GetCacheViewVirtualPixels(view.get(), 0, y, image->columns, 1, exception);
        if (!p) throw std::runtime_error("unable to read the picture");
        for (std::size_t x = 0; x < image->columns; ++x)
            if (IsPixelMonochrome(p + x) == MagickFalse) return false;
    }
    return true;
}

// A pixel that the library's grey and black-and-white tests take as they
// take the whole of `image`: black where it is all black and white, a grey
// where it is grey, else red.
PixelPacket StandIn(const Image* image, ExceptionInfo* exception) {
    const ImageType grey = IdentifyImageGray(image, exception);
    PixelPacket pixel{};
    pixel.opacity = OpaqueOpacity;
    if (grey == BilevelType || (grey != UndefinedType && image->matte == MagickFalse && AllMonochrome(image, exception)))
        return pixel;
    pixel.red = pixel.green = pixel.blue = QuantumRange / 2;
    if (grey == UndefinedType) pixel.green = pixel.blue = 0;
    return pixel;
}

// The rows of a reduced picture kept apart: each pixel its colour table
// entry; the input gives the opacity of a picture without alpha, which the
// library leaves as it was.
class TReducedRows final : public TRowsMadeFrom {
public:
    TReducedRows(std::shared_ptr<const std::vector<std::uint8_t>> indexes, TImageRef input, TImageRef attributes)
        : TRowsMadeFrom(std::move(input), std::move(attributes)), indexes_(std::move(indexes)) {}

    const PixelPacket* Row(ssize_t y) override {
        const std::size_t columns = Columns();
        const std::uint8_t* index = indexes_->data() + std::size_t(y) * columns;
        const PixelPacket* colormap = Attributes()->colormap;
        if (Attributes()->matte != MagickFalse) {
            for (std::size_t x = 0; x < columns; ++x) row_[x] = colormap[index[x]];
        } else {
            const PixelPacket* p = input_.Row(y);
            if (!p) return nullptr;
            for (std::size_t x = 0; x < columns; ++x) {
                row_[x] = colormap[index[x]];
                row_[x].opacity = p[x].opacity;
            }
        }
        return row_.data();
    }

private:
    const std::shared_ptr<const std::vector<std::uint8_t>> indexes_;
};

// Reduces the picture registered as `from` into a picture kept apart, one
// byte per pixel: the library's steps on its attributes run on a one-pixel
// copy that stands in for it; its pixels are read, never changed. Empty
// where the library would treat the picture otherwise.
TOpenRows ReduceApart(const std::string& from, std::size_t colors) {
    const TException exception;
    std::shared_ptr<const Image> input = RegisteredImage(from, exception);
    std::size_t maximum = 0, depth = 0;
    if (!input || !TableOf(input.get(), colors, maximum, depth, exception.get())) return {};
    const PixelPacket standIn = StandIn(input.get(), exception.get());
    TImageRef header = OnePixelCopy(input.get(), exception.get());
    if (!header) throw std::runtime_error("memory allocation failed");
    PixelPacket* pixel = GetAuthenticPixels(header.get(), 0, 0, 1, 1, exception.get());
    if (!pixel) throw std::runtime_error("memory allocation failed");
    *pixel = standIn;
    if (SyncAuthenticPixels(header.get(), exception.get()) == MagickFalse)
        throw std::runtime_error("memory allocation failed");
    SettleGrey(header.get(), maximum, depth);
    Quantizer quantizer(header.get(), input.get(), depth, maximum);
    if (!quantizer.Classify(exception.get())) throw std::runtime_error("unable to read the picture");
    quantizer.Reduce();
    if (AcquireImageColormap(header.get(), std::max(quantizer.colors(), maximum)) == MagickFalse)
        throw std::runtime_error("memory allocation failed");
    header->colors = 0;
    quantizer.DefineColormap();
    auto indexes = std::make_shared<std::vector<std::uint8_t>>(input->columns * input->rows);
    const TCacheView view(AcquireVirtualCacheView(input.get(), exception.get()));
    Took(Branch::ReduceApart);
    quantizer.Dither(view.get(), indexes->data());
    if (TookBrokenBranch()) (*indexes)[0] ^= 1;
    TImageRef attributes = AtSizeOf(header.get(), input.get(), exception.get());
    if (!attributes) throw std::runtime_error("memory allocation failed");
    return ReadersOf(std::move(input), std::move(attributes),
                     [indexes = std::shared_ptr<const std::vector<std::uint8_t>>(indexes)](TImageRef input,
                                                                                          TImageRef attributes) {
                         return std::make_unique<TReducedRows>(indexes, std::move(input), std::move(attributes));
                     });
}

}  // namespace

bool ReduceColorsDithered(const std::string& from, const std::string& to, std::size_t colors) {
    ForgetTakenBranches();
    if (colors == 0 || colors > 65535) return false;
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    if (!image) return false;
    bool handled = false;
    std::string failure;
    try {
        handled = ReduceInPlace(image.get(), colors, failure);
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

TOpenRows ReduceColorsDitheredApart(const std::string& from, std::size_t colors) {
    ForgetTakenBranches();
    if (colors == 0 || colors > 256) return {};
    try {
        return ReduceApart(from, colors);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("memory allocation failed");
    }
}

}  // namespace pixvane
