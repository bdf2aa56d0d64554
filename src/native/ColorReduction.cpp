#include "native/ColorReduction.h"

#include "magick/MagickHandles.h"
#include "native/FastPaths.h"
#include "native/CpuClones.h"

#include "magick/MagickApi.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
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

constexpr std::size_t MaxTreeDepth = 8;
constexpr std::size_t MaxNodes = 266817;
constexpr std::size_t NodesInAList = 1920;
constexpr int ErrorQueueLength = 16;  // a power of two: the queue is a ring
constexpr int CacheShift = 2;
constexpr int CellBits = 8 - CacheShift;  // of each channel, in a cell of the colour cache

// Each bit of a value of `Bits` bits moved `stride` bits apart, so that
// the bits of several channels interleave.
template <int Bits>
struct Spread {
    std::uint32_t bits[1 << Bits];
};
template <int Bits>
constexpr Spread<Bits> SpreadEvery(int stride) {
    Spread<Bits> spread{};
    for (std::uint32_t v = 0; v < (1u << Bits); ++v)
        for (int bit = 0; bit < Bits; ++bit)
            if (v & (1u << bit)) spread.bits[v] |= 1u << (bit * stride);
    return spread;
}
// The colour cache remembers one answer per cell of colour space. Its cells
// are laid out with the channels' bits interleaved, so that the nearby
// colours of neighbouring pixels sit in nearby memory; which cell holds
// which answer is the library's.
constexpr auto SpreadOfThree = SpreadEvery<CellBits>(3), SpreadOfFour = SpreadEvery<CellBits>(4);
// A channel's eight bits one to a nibble, where a pixel's child at each
// level of the tree is read.
constexpr auto NibbleSpread = SpreadEvery<8>(4);

struct DoublePixel {
    double red = 0, green = 0, blue = 0, opacity = 0;
};

// A pixel's four channels side by side, each lane rounded as alone.
using Lanes = double __attribute__((vector_size(sizeof(DoublePixel))));

struct Node {
    Node* parent;
    Node* child[16];
    MagickSizeType number_unique;
    DoublePixel total_color;
    double quantize_error;
    std::size_t color_number, id, level;
    mutable std::size_t neighbourhood;  // index + 1 of its sorted colours; 0 none yet
};

enum class Move { West, East, North, South, Forget };

class Quantizer {
public:
    // `image` takes the colour table; `picture` gives the pixels, the same
    // picture or one with its pixels and attributes.
    Quantizer(Image* image, const Image* picture, std::size_t depth, std::size_t maximumColors)
        : image_(image),
          picture_(picture),
          maximum_colors_(maximumColors),
          associate_alpha_(image->matte != MagickFalse) {
        depth_ = std::clamp<std::size_t>(depth, 2, MaxTreeDepth);
        root_ = NewNode(0, 0, nullptr);
        root_->parent = root_;
        children_ = associate_alpha_ ? 16 : 8;
        Took(associate_alpha_ ? Branch::ReduceAlpha : Branch::ReduceColour);
    }

    bool Classify(ExceptionInfo* exception);
    void Reduce();
    void DefineColormap() { DefineColormap(root_); }
    // Dithers the picture's pixels in memory at `pixels`, the indexes going
    // to `indexes`; or, a block at a time as the curve reaches it (read
    // through `view`), into one byte per pixel at `bytes` (at most 256
    // colours).
    void Dither(PixelPacket* pixels, IndexPacket* indexes);
    void Dither(CacheView* view, std::uint8_t* bytes);

    std::size_t colors() const { return colors_; }

private:
    Node* NewNode(std::size_t id, std::size_t level, Node* parent) {
        if (free_nodes_ == 0) {
            lists_.push_back(std::make_unique<Node[]>(NodesInAList));
            next_node_ = lists_.back().get();
            free_nodes_ = NodesInAList;
        }
        ++nodes_;
        --free_nodes_;
        Node* node = next_node_++;
        *node = Node{};
        node->parent = parent;
        node->id = id;
        node->level = level;
        return node;
    }

    DoublePixel Associate(const PixelPacket& p) const {
        DoublePixel pixel;
        if (!associate_alpha_ || p.opacity == OpaqueOpacity) {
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

    // A pixel's channels as the tree reads them, one bit per level.
    struct Bits {
        unsigned char red, green, blue, opacity;
    };
    static Bits BitsOf(const DoublePixel& pixel) {
        return {ScaleQuantumToChar(ClampPixel(pixel.red)), ScaleQuantumToChar(ClampPixel(pixel.green)),
                ScaleQuantumToChar(ClampPixel(pixel.blue)), ScaleQuantumToChar(ClampPixel(pixel.opacity))};
    }
    std::size_t NodeId(const Bits& bits, std::size_t index) const {
        std::size_t id = (std::size_t)(((bits.red >> index) & 0x01) | ((bits.green >> index) & 0x01) << 1 |
                                       ((bits.blue >> index) & 0x01) << 2);
        if (associate_alpha_) id |= ((bits.opacity >> index) & 0x1) << 3;
        return id;
    }

    bool SameColor(const PixelPacket* p, const PixelPacket* q) const {
        if (p->red != q->red || p->green != q->green || p->blue != q->blue) return false;
        return !(image_->matte != MagickFalse && p->opacity != q->opacity);
    }

    void ClassifyRow(const PixelPacket* p, std::size_t depth);
    void PruneChild(Node* node);
    void PruneLevel(Node* node);
    void PruneToCubeDepth(Node* node);
    void Reduce(Node* node);
    std::size_t FlattenErrors(const Node* node, std::size_t offset, double* errors) const;
    void DefineColormap(Node* node);
    struct Candidate {
        double terms[4];
        std::size_t color_number;
    };
    struct Neighbourhood {
        int axis = 0;
        std::vector<Candidate> candidates;
    };
    const Neighbourhood& NeighbourhoodOf(const Node* node);
    void CollectColors(const Node* node, std::vector<Candidate>& into) const;
    void ClosestColor(const Node* node);
    void PrepareCandidates();
    // Blocks: the pixels come a block at a time (Dither without `pixels`).
    template <bool Blocks>
    void Hilbert(std::size_t level, Move direction);
    // One step each, with the processor's widest vectors; the same body.
    void Step(Move direction);
    void StepInBlocks(Move direction);
    template <bool Blocks>
    void StepBody(Move direction);
    void ReadBlock();

    Image* image_;  // the picture being reduced (its attributes and colour table)
    const Image* picture_;  // its pixels
    std::size_t maximum_colors_;
    bool associate_alpha_;
    std::size_t depth_ = 0, children_ = 8;
    Node* root_ = nullptr;
    std::size_t colors_ = 0, nodes_ = 0, free_nodes_ = 0;
    Node* next_node_ = nullptr;
    std::vector<std::unique_ptr<Node[]>> lists_;
    double pruning_threshold_ = 0, next_threshold_ = 0;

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
    DoublePixel target_;
    double distance_ = 0;
    std::size_t color_number_ = 0;
    std::vector<Candidate> colors_by_number_;
    std::deque<Neighbourhood> neighbourhoods_;
    struct Unmap {
        std::size_t length;
        void operator()(std::uint16_t* p) const { munmap(p, length); }
    };
    std::unique_ptr<std::uint16_t, Unmap> cache_{nullptr, Unmap{0}};  // index + 1; 0 unknown
    // Each error twice, so that the queue from its oldest lies side by side.
    DoublePixel error_[2 * ErrorQueueLength];
    unsigned error_head_ = 0;  // where the oldest error is
    std::vector<DoublePixel> associated_;  // each colour as the errors are measured from it
    double weights_[ErrorQueueLength] = {};
    ssize_t x_ = 0, y_ = 0;
};

// The library walks each level's midpoint down from the centre, adding or
// taking half the step before at each level. Every value on the way is a
// multiple of one half below 2^17, which a double holds exactly: the same
// midpoints come straight from a channel's top bits, a table of every
// level's for each value of the channel's eight bits.
struct Midpoints {
    alignas(64) double level[256][MaxTreeDepth];
};
const Midpoints& MidpointsOfBits() {
    static const Midpoints table = [] {
        Midpoints t{};
        for (unsigned bits = 0; bits < 256; ++bits)
            for (std::size_t level = 0; level < MaxTreeDepth; ++level) {
                const unsigned top = (0xff00u >> (level + 1)) & 0xffu;  // the bits down to this level
                const int below = (16384 >> level) - 32768;             // minus every step taken so far
                t.level[bits][level] = (MagickRealType)QuantumRange / 2.0 + (double)(256 * int(bits & top) + below);
            }
        return t;
    }();
    return table;
}

// Four levels side by side, each lane rounded as alone.
using FourLevels = double __attribute__((vector_size(4 * sizeof(double))));

// Each pixel's path down the tree and the error it adds at each level are
// worked out before the tree is touched, four levels at a time, so that
// the levels' square roots overlap; the sums then take them in the
// library's order.
PIXVANE_VECTOR_CLONES void Quantizer::ClassifyRow(const PixelPacket* p, std::size_t depth) {
    const Midpoints& midpoints = MidpointsOfBits();
    const ssize_t columns = (ssize_t)picture_->columns;
    double rootError = root_->quantize_error;  // no node below the root is the root
    std::size_t count;
    for (ssize_t x = 0; x < columns; x += (ssize_t)count) {
        for (count = 1; (x + (ssize_t)count) < columns; count++)
            if (!SameColor(p, p + count)) break;
        const DoublePixel pixel = Associate(*p);
        const Bits bits = BitsOf(pixel);
        // The child at each level, from the top bit's nibble down.
        const std::uint32_t nibbles = NibbleSpread.bits[bits.red] | NibbleSpread.bits[bits.green] << 1 |
                                      NibbleSpread.bits[bits.blue] << 2 |
                                      (associate_alpha_ ? NibbleSpread.bits[bits.opacity] << 3 : 0u);
        alignas(32) double errors[MaxTreeDepth];
        for (std::size_t level = 0; level < depth; level += 4) {
            FourLevels midRed, midGreen, midBlue, midOpacity{};
            std::memcpy(&midRed, &midpoints.level[bits.red][level], sizeof midRed);
            std::memcpy(&midGreen, &midpoints.level[bits.green][level], sizeof midGreen);
            std::memcpy(&midBlue, &midpoints.level[bits.blue][level], sizeof midBlue);
            const FourLevels red = QuantumScale * (pixel.red - midRed);
            const FourLevels green = QuantumScale * (pixel.green - midGreen);
            const FourLevels blue = QuantumScale * (pixel.blue - midBlue);
            FourLevels opacity{};
            if (associate_alpha_) {
                std::memcpy(&midOpacity, &midpoints.level[bits.opacity][level], sizeof midOpacity);
                opacity = QuantumScale * (pixel.opacity - midOpacity);
            }
            FourLevels distance = red * red + green * green + blue * blue + opacity * opacity;
            distance = distance == distance ? distance : FourLevels{};  // NaN counts as no distance
            for (int lane = 0; lane < 4; ++lane) errors[level + lane] = count * std::sqrt(distance[lane]);
        }
        Node* node = root_;
        for (std::size_t level = 1; level <= depth; level++) {
            const std::size_t id = (nibbles >> (4 * (MaxTreeDepth - level))) & 0xfu;
            if (node->child[id] == nullptr) {
                node->child[id] = NewNode(id, level, node);
                if (level == depth) colors_++;
            }
            node = node->child[id];
            node->quantize_error += errors[level - 1];
            rootError += node->quantize_error;
        }
        node->number_unique += count;
        node->total_color.red += count * QuantumScale * ClampPixel(pixel.red);
        node->total_color.green += count * QuantumScale * ClampPixel(pixel.green);
        node->total_color.blue += count * QuantumScale * ClampPixel(pixel.blue);
        if (associate_alpha_)
            node->total_color.opacity += count * QuantumScale * ClampPixel(pixel.opacity);
        else
            node->total_color.opacity += count * QuantumScale * ClampPixel(OpaqueOpacity);
        p += count;
    }
    root_->quantize_error = rootError;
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
        const PixelPacket* p = GetCacheViewVirtualPixels(view.get(), 0, y, picture_->columns, 1, exception);
        if (!p) return false;
        if (nodes_ > MaxNodes) {
            Took(Branch::ReducePruneLevel);
            PruneLevel(root_);
            depth_--;
        }
        ClassifyRow(p, full ? MaxTreeDepth : depth_);
        if (full && colors_ > maximum_colors_) {
            PruneToCubeDepth(root_);
            full = false;
        }
    }
    return true;
}

void Quantizer::PruneChild(Node* node) {
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) PruneChild(node->child[i]);
    Node* parent = node->parent;
    parent->number_unique += node->number_unique;
    parent->total_color.red += node->total_color.red;
    parent->total_color.green += node->total_color.green;
    parent->total_color.blue += node->total_color.blue;
    parent->total_color.opacity += node->total_color.opacity;
    parent->child[node->id] = nullptr;
    nodes_--;
}

void Quantizer::PruneLevel(Node* node) {
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) PruneLevel(node->child[i]);
    if (node->level == depth_) PruneChild(node);
}

void Quantizer::PruneToCubeDepth(Node* node) {
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) PruneToCubeDepth(node->child[i]);
    if (node->level > depth_) PruneChild(node);
}

void Quantizer::Reduce(Node* node) {
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) Reduce(node->child[i]);
    if (node->quantize_error <= pruning_threshold_) {
        PruneChild(node);
    } else {
        if (node->number_unique > 0) colors_++;
        if (node->quantize_error < next_threshold_) next_threshold_ = node->quantize_error;
    }
}

std::size_t Quantizer::FlattenErrors(const Node* node, std::size_t offset, double* errors) const {
    if (offset >= nodes_) return 0;
    errors[offset] = node->quantize_error;
    std::size_t n = 1;
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) n += FlattenErrors(node->child[i], offset + n, errors);
    return n;
}

// The library's comparison, whose tolerance makes the order depend on the
// sort; the same qsort is called on the same array so the pick is the same.
int CompareErrors(const void* error_p, const void* error_q) {
    const double* p = static_cast<const double*>(error_p);
    const double* q = static_cast<const double*>(error_q);
    if (*p > *q) return 1;
    if (std::fabs(*q - *p) <= MagickEpsilon) return 0;
    return -1;
}

void Quantizer::Reduce() {
    next_threshold_ = 0.0;
    if (colors_ <= maximum_colors_) return;
    {
        // Start near the threshold that leaves a little over the wanted
        // number of colours, rather than creeping up on it.
        std::vector<double> errors(nodes_);
        FlattenErrors(root_, 0, errors.data());
        std::qsort(errors.data(), nodes_, sizeof(double), CompareErrors);
        if (nodes_ > (110 * (maximum_colors_ + 1) / 100))
            next_threshold_ = errors[nodes_ - 110 * (maximum_colors_ + 1) / 100];
    }
    while (colors_ > maximum_colors_) {
        pruning_threshold_ = next_threshold_;
        next_threshold_ = root_->quantize_error - 1;
        colors_ = 0;
        Reduce(root_);
    }
}

void Quantizer::DefineColormap(Node* node) {
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) DefineColormap(node->child[i]);
    if (node->number_unique == 0) return;
    PixelPacket* q = image_->colormap + image_->colors;
    MagickRealType alpha = (MagickRealType)((MagickOffsetType)node->number_unique);
    alpha = PerceptibleReciprocal(alpha);
    if (associate_alpha_)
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
}

// The library searches every colour below the node, children first, and
// keeps the last of the nearest. Colour numbers follow that same order, so
// the answer is the highest-numbered colour at the least distance. Sorted
// along one channel, the search can stop where that channel's term alone
// exceeds the best distance so far: every term is part of the distance.
const Quantizer::Neighbourhood& Quantizer::NeighbourhoodOf(const Node* node) {
    if (node->neighbourhood == 0) {
        Neighbourhood hood;
        CollectColors(node, hood.candidates);
        double low[4], high[4];
        std::fill(low, low + 4, 1e300);
        std::fill(high, high + 4, -1e300);
        for (const auto& c : hood.candidates)
            for (int k = 0; k < 4; ++k) {
                low[k] = std::min(low[k], c.terms[k]);
                high[k] = std::max(high[k], c.terms[k]);
            }
        for (int k = 1; k < (associate_alpha_ ? 4 : 3); ++k)
            if (high[k] - low[k] > high[hood.axis] - low[hood.axis]) hood.axis = k;
        std::sort(hood.candidates.begin(), hood.candidates.end(),
                  [axis = hood.axis](const Candidate& a, const Candidate& b) { return a.terms[axis] < b.terms[axis]; });
        neighbourhoods_.push_back(std::move(hood));
        node->neighbourhood = neighbourhoods_.size();
    }
    return neighbourhoods_[node->neighbourhood - 1];
}

void Quantizer::CollectColors(const Node* node, std::vector<Candidate>& into) const {
    for (std::size_t i = 0; i < children_; i++)
        if (node->child[i] != nullptr) CollectColors(node->child[i], into);
    if (node->number_unique != 0) into.push_back(colors_by_number_[node->color_number]);
}

void Quantizer::ClosestColor(const Node* node) {
    const Neighbourhood& hood = NeighbourhoodOf(node);
    const DoublePixel* q = &target_;
    MagickRealType beta = 1.0;
    if (associate_alpha_) beta = (MagickRealType)(QuantumScale * GetPixelAlpha(q));
    const double wanted[4] = {beta * GetPixelRed(q), beta * GetPixelGreen(q), beta * GetPixelBlue(q),
                              (double)GetPixelAlpha(q)};
    auto consider = [&](const Candidate& c) {
        MagickRealType pixel = c.terms[0] - wanted[0];
        MagickRealType distance = pixel * pixel;
        pixel = c.terms[1] - wanted[1];
        distance += pixel * pixel;
        pixel = c.terms[2] - wanted[2];
        distance += pixel * pixel;
        if (associate_alpha_) {
            pixel = c.terms[3] - wanted[3];
            distance += pixel * pixel;
        }
        if (distance < distance_ || (distance == distance_ && c.color_number > color_number_)) {
            distance_ = distance;
            color_number_ = c.color_number;
        }
    };
    auto beyond = [&](const Candidate& c) {
        const MagickRealType pixel = c.terms[hood.axis] - wanted[hood.axis];
        return pixel * pixel > distance_;
    };
    const auto& all = hood.candidates;
    const auto below = [axis = hood.axis](const Candidate& c, double v) { return c.terms[axis] < v; };
    const auto middle = std::lower_bound(all.begin(), all.end(), wanted[hood.axis], below);
    for (auto it = middle; it != all.end() && !beyond(*it); ++it) consider(*it);
    for (auto it = middle; it != all.begin() && !beyond(*(it - 1)); --it) consider(*(it - 1));
}

// Each colour's terms of the distance, as the library computes them.
void Quantizer::PrepareCandidates() {
    const Image* image = image_;
    colors_by_number_.resize(image->colors);
    associated_.resize(image->colors);
    for (std::size_t n = 0; n < image->colors; ++n) {
        const PixelPacket* p = image->colormap + n;
        MagickRealType alpha = 1.0;
        if (associate_alpha_) alpha = (MagickRealType)(QuantumScale * GetPixelAlpha(p));
        colors_by_number_[n] = Candidate{{alpha * GetPixelRed(p), alpha * GetPixelGreen(p), alpha * GetPixelBlue(p),
                                          (double)GetPixelAlpha(p)},
                                         n};
        associated_[n] = Associate(*p);
    }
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
        weights_[ErrorQueueLength - i - 1] = PerceptibleReciprocal(weight);
        weight *= std::exp(std::log(((double)QuantumRange + 1.0)) / (ErrorQueueLength - 1.0));
    }
    weight = 0.0;
    for (int i = 0; i < ErrorQueueLength; i++) weight += weights_[i];
    MagickRealType sum = 0.0;
    for (int i = 0; i < ErrorQueueLength; i++) {
        weights_[i] /= weight;
        sum += weights_[i];
    }
    weights_[0] += 1.0 - sum;

    // Zeroed pages, large ones where the system gives them: the cells are
    // met all over the table.
    const std::size_t cacheBytes = (std::size_t(1) << ((associate_alpha_ ? 4 : 3) * CellBits)) * sizeof(std::uint16_t);
    void* cache = mmap(nullptr, cacheBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (cache == MAP_FAILED) throw std::bad_alloc();
    madvise(cache, cacheBytes, MADV_HUGEPAGE);
    cache_ = std::unique_ptr<std::uint16_t, Unmap>(static_cast<std::uint16_t*>(cache), Unmap{cacheBytes});

    PrepareCandidates();
    // Without pixels in memory, a block is read when the curve first steps
    // into it; the curve covers each before it leaves.
    block_x0_ = block_y0_ = block_x1_ = block_y1_ = 0;
    for (auto& e : error_) e = DoublePixel{};
    error_head_ = 0;
    x_ = 0;
    y_ = 0;
    ssize_t i = std::max((ssize_t)image->columns, (ssize_t)image->rows);
    std::size_t depth;
    for (depth = 1; i != 0; depth++) i >>= 1;
    if ((ssize_t)(1L << depth) < std::max((ssize_t)image->columns, (ssize_t)image->rows)) depth++;
    if (view_) {
        if (depth > 1) Hilbert<true>(depth - 1, Move::North);
        StepInBlocks(Move::Forget);
    } else {
        if (depth > 1) Hilbert<false>(depth - 1, Move::North);
        Step(Move::Forget);
    }
}

// Each direction's curve: four quarter curves, one level down, joined by
// three steps; at the lowest level the steps alone.
template <bool Blocks>
void Quantizer::Hilbert(std::size_t level, Move direction) {
    struct Shape {
        Move quarters[4], steps[3];
    };
    using M = Move;
    static const Shape shapes[] = {
        {{M::North, M::West, M::West, M::South}, {M::East, M::South, M::West}},   // West
        {{M::South, M::East, M::East, M::North}, {M::West, M::North, M::East}},   // East
        {{M::West, M::North, M::North, M::East}, {M::South, M::East, M::North}},  // North
        {{M::East, M::South, M::South, M::West}, {M::North, M::West, M::South}},  // South
    };
    const Shape& shape = shapes[static_cast<int>(direction)];
    for (int i = 0; i < 4; ++i) {
        if (level > 1) Hilbert<Blocks>(level - 1, shape.quarters[i]);
        if (i < 3) {
            if constexpr (Blocks)
                StepInBlocks(shape.steps[i]);
            else
                Step(shape.steps[i]);
        }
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
inline __attribute__((always_inline)) void Quantizer::StepBody(Move direction) {
    const Image* image = image_;
    if (x_ >= 0 && x_ < (ssize_t)picture_->columns && y_ >= 0 && y_ < (ssize_t)picture_->rows) {
        const std::size_t at = std::size_t(y_) * picture_->columns + std::size_t(x_);
        const PixelPacket* q = pixels_ + at;
        if constexpr (Blocks) {
            if (x_ < block_x0_ || x_ >= block_x1_ || y_ < block_y0_ || y_ >= block_y1_) ReadBlock();
            q = pixels_ + std::size_t(y_ - block_y0_) * stride_ + std::size_t(x_ - block_x0_);
        }
        // The errors from the oldest on, in the library's order; without
        // alpha their opacity is zero, which leaves the pixel's as it is.
        DoublePixel pixel = Associate(*q);
        Lanes sum;
        std::memcpy(&sum, &pixel, sizeof sum);
        const DoublePixel* queue = error_ + error_head_;
#pragma GCC unroll 16
        for (int i = 0; i < ErrorQueueLength; i++) {
            Lanes error;
            std::memcpy(&error, &queue[i], sizeof error);
            sum += weights_[i] * error;
        }
        std::memcpy(static_cast<void*>(&pixel), &sum, sizeof pixel);
        pixel.red = (MagickRealType)ClampPixel(pixel.red);
        pixel.green = (MagickRealType)ClampPixel(pixel.green);
        pixel.blue = (MagickRealType)ClampPixel(pixel.blue);
        if (associate_alpha_) pixel.opacity = (MagickRealType)ClampPixel(pixel.opacity);
        const Bits bits = BitsOf(pixel);
        const auto& spread = associate_alpha_ ? SpreadOfFour : SpreadOfThree;
        std::size_t offset = spread.bits[bits.red >> CacheShift] | spread.bits[bits.green >> CacheShift] << 1 |
                             spread.bits[bits.blue >> CacheShift] << 2;
        if (associate_alpha_) offset |= spread.bits[bits.opacity >> CacheShift] << 3;
        std::uint16_t& cached = cache_.get()[offset];
        if (cached == 0) {
            const Node* node = root_;
            for (std::size_t index = MaxTreeDepth - 1; (ssize_t)index > 0; index--) {
                const std::size_t id = NodeId(bits, index);
                if (node->child[id] == nullptr) break;
                node = node->child[id];
            }
            target_ = pixel;
            distance_ = (MagickRealType)(4.0 * (QuantumRange + 1.0) * ((MagickRealType)QuantumRange + 1.0) + 1.0);
            ClosestColor(node->parent);
            cached = static_cast<std::uint16_t>(color_number_ + 1);
        }
        const std::size_t index = cached - 1u;
        if constexpr (Blocks) {
            bytes_[at] = static_cast<std::uint8_t>(index);
        } else {
            indexes_[at] = (IndexPacket)index;
            SetPixelRgb(written_ + at, image->colormap + index);
            if (associate_alpha_) SetPixelOpacity(written_ + at, image->colormap[index].opacity);
        }
        // The oldest error leaves the queue; this one joins as the newest.
        DoublePixel newest;
        const DoublePixel& color = associated_[index];
        newest.red = pixel.red - color.red;
        newest.green = pixel.green - color.green;
        newest.blue = pixel.blue - color.blue;
        if (associate_alpha_) newest.opacity = pixel.opacity - color.opacity;
        error_[error_head_] = error_[error_head_ + ErrorQueueLength] = newest;
        error_head_ = (error_head_ + 1) & (ErrorQueueLength - 1);
    }
    switch (direction) {
        case Move::West: x_--; break;
        case Move::East: x_++; break;
        case Move::North: y_--; break;
        case Move::South: y_++; break;
        default: break;
    }
}

PIXVANE_VECTOR_CLONES void Quantizer::Step(Move direction) { StepBody<false>(direction); }
PIXVANE_VECTOR_CLONES void Quantizer::StepInBlocks(Move direction) { StepBody<true>(direction); }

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
