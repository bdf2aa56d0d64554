// The library's colour tree for "-colors N", as both of its generations
// build, cut and search it (quantize.c, ImageMagick License): every pixel
// classified down to a leaf, the tree cut to the wanted number of leaves,
// each leaf's mean a colour; a colour sought among the leaves below the
// parent of the deepest node that holds it. The fourth channel is whatever
// the generation keeps there (opacity in 6, alpha in 7); the caller gives
// pixels already weighted by alpha, as the library does.
#pragma once

#include "magick/MagickApi.h"

#include "platform/Memory.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace pixvane::octree {

constexpr std::size_t MaxTreeDepth = 8;
constexpr std::size_t MaxNodes = 266817;
constexpr std::size_t NodesInAList = 1920;
constexpr int CacheShift = 2;
constexpr int CellBits = 8 - CacheShift;  // of each channel, in a cell of the colour cache

struct DoublePixel {
    double red = 0, green = 0, blue = 0, opacity = 0;  // opacity: the fourth channel
};

// A pixel's four channels side by side, each lane rounded as alone.
using Lanes = double __attribute__((vector_size(sizeof(DoublePixel))));
// Four levels side by side, each lane rounded as alone.
using FourLevels = double __attribute__((vector_size(4 * sizeof(double))));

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
// The colour cache remembers one answer per cell of colour space, laid out
// with the channels' bits interleaved so that the nearby colours of
// neighbouring pixels sit in nearby memory; which cell holds which answer
// is the library's.
inline constexpr auto SpreadOfThree = SpreadEvery<CellBits>(3), SpreadOfFour = SpreadEvery<CellBits>(4);
// A channel's eight bits one to a nibble, where a pixel's child at each
// level of the tree is read.
inline constexpr auto NibbleSpread = SpreadEvery<8>(4);

// The library walks each level's midpoint down from the centre, adding or
// taking half the step before at each level. Every value on the way is a
// multiple of one half below 2^17, which a double holds exactly: the same
// midpoints come straight from a channel's top bits, a table of every
// level's for each value of the channel's eight bits.
struct Midpoints {
    alignas(64) double level[256][MaxTreeDepth];
};
inline const Midpoints& MidpointsOfBits() {
    static const Midpoints table = [] {
        Midpoints t{};
        for (unsigned bits = 0; bits < 256; ++bits)
            for (std::size_t level = 0; level < MaxTreeDepth; ++level) {
                const unsigned top = (0xff00u >> (level + 1)) & 0xffu;  // the bits down to this level
                const int below = (16384 >> level) - 32768;             // minus every step taken so far
                t.level[bits][level] = (double)QuantumRange / 2.0 + (double)(256 * int(bits & top) + below);
            }
        return t;
    }();
    return table;
}

// A pixel's channels as the tree reads them, one bit per level.
struct Bits {
    unsigned char red, green, blue, opacity;
};
inline Bits BitsOf(const DoublePixel& pixel) {
    return {ScaleQuantumToChar(ClampPixel(pixel.red)), ScaleQuantumToChar(ClampPixel(pixel.green)),
            ScaleQuantumToChar(ClampPixel(pixel.blue)), ScaleQuantumToChar(ClampPixel(pixel.opacity))};
}

struct Node {
    Node* parent;
    Node* child[16];
    MagickSizeType number_unique;
    DoublePixel total_color;
    double quantize_error;
    std::size_t color_number, id, level;
    mutable std::size_t neighbourhood;  // index + 1 of its sorted colours; 0 none yet
};

// A colour's terms of the distance, as the library computes them.
struct Candidate {
    double terms[4];
    std::size_t color_number;
};

enum class Move { West, East, North, South, Forget };

inline void Advance(Move direction, ssize_t& x, ssize_t& y) {
    switch (direction) {
        case Move::West: x--; break;
        case Move::East: x++; break;
        case Move::North: y--; break;
        case Move::South: y++; break;
        default: break;
    }
}

// Each direction's curve: four quarter curves, one level down, joined by
// three steps; at the lowest level the steps alone.
template <typename StepFn>
void Hilbert(std::size_t level, Move direction, StepFn&& step) {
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
        if (level > 1) Hilbert(level - 1, shape.quarters[i], step);
        if (i < 3) step(shape.steps[i]);
    }
}

// The dither's answers, one a cell of colour space (the colour's number
// + 1; 0 none yet), in zeroed pages, large ones where the system gives
// them: the cells are met all over the table, and most are never met.
class ColourCache {
public:
    explicit ColourCache(bool alpha)
        : bytes_((std::size_t(1) << ((alpha ? 4 : 3) * CellBits)) * sizeof(std::uint16_t)) {
        void* cells = MapPages(bytes_, 4096);
        if (!cells) throw std::bad_alloc();
        cells_ = static_cast<std::uint16_t*>(cells);
    }
    ~ColourCache() { UnmapPages(cells_, bytes_); }
    ColourCache(const ColourCache&) = delete;
    ColourCache& operator=(const ColourCache&) = delete;
    std::uint16_t& operator[](std::size_t cell) { return cells_[cell]; }

private:
    std::size_t bytes_;
    std::uint16_t* cells_;
};

// The last sixteen errors of the dither, the oldest first, each with its
// weight (the generations weigh them differently).
class ErrorQueue {
public:
    static constexpr int Length = 16;  // a power of two: the queue is a ring
    double weights[Length] = {};

    // `pixel` with every queued error added by its weight, oldest first,
    // then clamped as the library clamps it; without alpha the fourth
    // errors are zero, which leaves the pixel's as it is.
    __attribute__((always_inline)) DoublePixel Spread(DoublePixel pixel, bool alpha) const {
        Lanes sum;
        std::memcpy(&sum, &pixel, sizeof sum);
        const DoublePixel* queue = errors_ + head_;
#pragma GCC unroll 16
        for (int i = 0; i < Length; i++) {
            Lanes error;
            std::memcpy(&error, &queue[i], sizeof error);
            sum += weights[i] * error;
        }
        std::memcpy(static_cast<void*>(&pixel), &sum, sizeof pixel);
        pixel.red = (double)ClampPixel(pixel.red);
        pixel.green = (double)ClampPixel(pixel.green);
        pixel.blue = (double)ClampPixel(pixel.blue);
        if (alpha) pixel.opacity = (double)ClampPixel(pixel.opacity);
        return pixel;
    }

    // The oldest error leaves the queue; the pixel's from its colour joins
    // as the newest.
    __attribute__((always_inline)) void Push(const DoublePixel& pixel, const DoublePixel& color, bool alpha) {
        DoublePixel newest;
        newest.red = pixel.red - color.red;
        newest.green = pixel.green - color.green;
        newest.blue = pixel.blue - color.blue;
        if (alpha) newest.opacity = pixel.opacity - color.opacity;
        errors_[head_] = errors_[head_ + Length] = newest;
        head_ = (head_ + 1) & (Length - 1);
    }

    void Clear() {
        for (auto& e : errors_) e = DoublePixel{};
        head_ = 0;
    }

private:
    // Each error twice, so that the queue from its oldest lies side by side.
    DoublePixel errors_[2 * Length];
    unsigned head_ = 0;  // where the oldest error is
};

// The library's comparison, whose tolerance makes the order depend on the
// sort; the same qsort is called on the same array so the pick is the same.
inline int CompareErrors(const void* error_p, const void* error_q) {
    const double* p = static_cast<const double*>(error_p);
    const double* q = static_cast<const double*>(error_q);
    if (*p > *q) return 1;
    if (std::fabs(*q - *p) <= MagickEpsilon) return 0;
    return -1;
}

class Tree {
public:
    // `mergeOnlyOverWanted`: a pruned node joins its parent only while the
    // tree has more nodes than wanted colours (version 7).
    Tree(bool associateAlpha, std::size_t depth, std::size_t maximumColors, bool mergeOnlyOverWanted)
        : associate_alpha(associateAlpha),
          depth(depth),
          maximum_colors(maximumColors),
          children_(associateAlpha ? 16 : 8),
          merge_only_over_wanted_(mergeOnlyOverWanted) {
        root = NewNode(0, 0, nullptr);
        root->parent = root;
    }

    // Classifies `count` pixels of one colour down to `levels` levels.
    // `opaque` is the fourth channel's opaque value, summed where the tree
    // reads no alpha.
    __attribute__((always_inline)) void Add(const DoublePixel& pixel, std::size_t count, std::size_t levels, double opaque) {
        const Midpoints& midpoints = MidpointsOfBits();
        const Bits bits = BitsOf(pixel);
        // The child at each level, from the top bit's nibble down.
        const std::uint32_t nibbles = NibbleSpread.bits[bits.red] | NibbleSpread.bits[bits.green] << 1 |
                                      NibbleSpread.bits[bits.blue] << 2 |
                                      (associate_alpha ? NibbleSpread.bits[bits.opacity] << 3 : 0u);
        // Each level's error worked out four levels at a time, so that the
        // square roots overlap; the sums take them in the library's order.
        alignas(32) double errors[MaxTreeDepth];
        for (std::size_t level = 0; level < levels; level += 4) {
            FourLevels midRed, midGreen, midBlue, midOpacity{};
            std::memcpy(&midRed, &midpoints.level[bits.red][level], sizeof midRed);
            std::memcpy(&midGreen, &midpoints.level[bits.green][level], sizeof midGreen);
            std::memcpy(&midBlue, &midpoints.level[bits.blue][level], sizeof midBlue);
            const FourLevels red = QuantumScale * (pixel.red - midRed);
            const FourLevels green = QuantumScale * (pixel.green - midGreen);
            const FourLevels blue = QuantumScale * (pixel.blue - midBlue);
            FourLevels opacity{};
            if (associate_alpha) {
                std::memcpy(&midOpacity, &midpoints.level[bits.opacity][level], sizeof midOpacity);
                opacity = QuantumScale * (pixel.opacity - midOpacity);
            }
            FourLevels distance = red * red + green * green + blue * blue + opacity * opacity;
            distance = distance == distance ? distance : FourLevels{};  // NaN counts as no distance
            for (int lane = 0; lane < 4; ++lane) errors[level + lane] = count * std::sqrt(distance[lane]);
        }
        Node* node = root;
        for (std::size_t level = 1; level <= levels; level++) {
            const std::size_t id = (nibbles >> (4 * (MaxTreeDepth - level))) & 0xfu;
            if (node->child[id] == nullptr) {
                node->child[id] = NewNode(id, level, node);
                if (level == levels) colors++;
            }
            node = node->child[id];
            node->quantize_error += errors[level - 1];
            root->quantize_error += node->quantize_error;
        }
        node->number_unique += count;
        node->total_color.red += count * QuantumScale * ClampPixel(pixel.red);
        node->total_color.green += count * QuantumScale * ClampPixel(pixel.green);
        node->total_color.blue += count * QuantumScale * ClampPixel(pixel.blue);
        node->total_color.opacity += count * QuantumScale * ClampPixel(associate_alpha ? pixel.opacity : opaque);
    }

    void PruneChild(Node* node) {
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) PruneChild(node->child[i]);
        if (merge_only_over_wanted_ && nodes <= maximum_colors) return;
        Node* parent = node->parent;
        parent->number_unique += node->number_unique;
        parent->total_color.red += node->total_color.red;
        parent->total_color.green += node->total_color.green;
        parent->total_color.blue += node->total_color.blue;
        parent->total_color.opacity += node->total_color.opacity;
        parent->child[node->id] = nullptr;
        nodes--;
    }
    void PruneLevel(Node* node) {
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) PruneLevel(node->child[i]);
        if (node->level == depth) PruneChild(node);
    }
    void PruneToCubeDepth(Node* node) {
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) PruneToCubeDepth(node->child[i]);
        if (node->level > depth) PruneChild(node);
    }

    // Cuts the tree until it has at most the wanted number of colours.
    void Reduce() {
        next_threshold_ = 0.0;
        if (colors <= maximum_colors) return;
        {
            // Start near the threshold that leaves a little over the wanted
            // number of colours, rather than creeping up on it.
            std::vector<double> errors(nodes);
            FlattenErrors(root, 0, errors.data());
            std::qsort(errors.data(), nodes, sizeof(double), CompareErrors);
            if (nodes > (110 * (maximum_colors + 1) / 100)) next_threshold_ = errors[nodes - 110 * (maximum_colors + 1) / 100];
        }
        while (colors > maximum_colors) {
            pruning_threshold_ = next_threshold_;
            next_threshold_ = root->quantize_error - 1;
            colors = 0;
            Reduce(root);
        }
    }

    // Calls `define` on each node that holds a colour, children first: the
    // order of the colour table.
    template <typename Fn>
    void ForEachColour(Fn&& define) {
        ForEachColour(root, define);
    }

    // The colours by number, once the table is made.
    void SetCandidates(std::vector<Candidate> candidates) { colors_by_number_ = std::move(candidates); }

    // The cell of the colour cache a pixel's colour falls in.
    std::size_t CacheCell(const Bits& bits) const {
        const auto& spread = associate_alpha ? SpreadOfFour : SpreadOfThree;
        std::size_t offset = spread.bits[bits.red >> CacheShift] | spread.bits[bits.green >> CacheShift] << 1 |
                             spread.bits[bits.blue >> CacheShift] << 2;
        if (associate_alpha) offset |= spread.bits[bits.opacity >> CacheShift] << 3;
        return offset;
    }

    // The number of the colour nearest `pixel` (weighted by alpha as the
    // tree reads it; `bits` its bits) among those below the parent of the
    // deepest node holding it: the last of the nearest, as the library's
    // search keeps it.
    std::size_t Closest(const DoublePixel& pixel, const Bits& bits) {
        const Node* node = root;
        for (std::size_t index = MaxTreeDepth - 1; (ssize_t)index > 0; index--) {
            const std::size_t id = NodeId(bits, index);
            if (node->child[id] == nullptr) break;
            node = node->child[id];
        }
        const Neighbourhood& hood = NeighbourhoodOf(node->parent);
        double beta = 1.0;
        if (associate_alpha) beta = (MagickRealType)(QuantumScale * AlphaOf(pixel.opacity));
        const double wanted[4] = {beta * pixel.red, beta * pixel.green, beta * pixel.blue, AlphaOf(pixel.opacity)};
        double best = (MagickRealType)(4.0 * (QuantumRange + 1.0) * ((MagickRealType)QuantumRange + 1.0) + 1.0);
        std::size_t number = 0;
        auto consider = [&](const Candidate& c) {
            MagickRealType d = c.terms[0] - wanted[0];
            MagickRealType distance = d * d;
            d = c.terms[1] - wanted[1];
            distance += d * d;
            d = c.terms[2] - wanted[2];
            distance += d * d;
            if (associate_alpha) {
                d = c.terms[3] - wanted[3];
                distance += d * d;
            }
            if (distance < best || (distance == best && c.color_number > number)) {
                best = distance;
                number = c.color_number;
            }
        };
        // Sorted along one channel, the search stops where that channel's
        // term alone exceeds the best distance so far.
        auto beyond = [&](const Candidate& c) {
            const MagickRealType d = c.terms[hood.axis] - wanted[hood.axis];
            return d * d > best;
        };
        const auto& all = hood.candidates;
        const auto below = [axis = hood.axis](const Candidate& c, double v) { return c.terms[axis] < v; };
        const auto middle = std::lower_bound(all.begin(), all.end(), wanted[hood.axis], below);
        for (auto it = middle; it != all.end() && !beyond(*it); ++it) consider(*it);
        for (auto it = middle; it != all.begin() && !beyond(*(it - 1)); --it) consider(*(it - 1));
        return number;
    }

    const bool associate_alpha;
    std::size_t depth;
    const std::size_t maximum_colors;
    Node* root = nullptr;
    std::size_t colors = 0, nodes = 0;

private:
    struct Neighbourhood {
        int axis = 0;
        std::vector<Candidate> candidates;
    };

    // The fourth channel as alpha: opacity is turned round in version 6.
    static double AlphaOf(double fourth) { return Major == 7 ? fourth : (double)QuantumRange - fourth; }
    static constexpr int Major = pixvane::magick::Major;

    Node* NewNode(std::size_t id, std::size_t level, Node* parent) {
        if (free_nodes_ == 0) {
            lists_.push_back(std::make_unique<Node[]>(NodesInAList));
            next_node_ = lists_.back().get();
            free_nodes_ = NodesInAList;
        }
        ++nodes;
        --free_nodes_;
        Node* node = next_node_++;
        *node = Node{};
        node->parent = parent;
        node->id = id;
        node->level = level;
        return node;
    }

    std::size_t NodeId(const Bits& bits, std::size_t index) const {
        std::size_t id = (std::size_t)(((bits.red >> index) & 0x01) | ((bits.green >> index) & 0x01) << 1 |
                                       ((bits.blue >> index) & 0x01) << 2);
        if (associate_alpha) id |= ((bits.opacity >> index) & 0x1) << 3;
        return id;
    }

    void Reduce(Node* node) {
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) Reduce(node->child[i]);
        if (node->quantize_error <= pruning_threshold_) {
            PruneChild(node);
        } else {
            if (node->number_unique > 0) colors++;
            if (node->quantize_error < next_threshold_) next_threshold_ = node->quantize_error;
        }
    }

    std::size_t FlattenErrors(const Node* node, std::size_t offset, double* errors) const {
        if (offset >= nodes) return 0;
        errors[offset] = node->quantize_error;
        std::size_t n = 1;
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) n += FlattenErrors(node->child[i], offset + n, errors);
        return n;
    }

    template <typename Fn>
    void ForEachColour(Node* node, Fn& define) {
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) ForEachColour(node->child[i], define);
        if (node->number_unique != 0) define(node);
    }

    // The colours below a node, sorted along the channel in which they
    // spread widest; made once per node.
    const Neighbourhood& NeighbourhoodOf(const Node* node) {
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
            for (int k = 1; k < (associate_alpha ? 4 : 3); ++k)
                if (high[k] - low[k] > high[hood.axis] - low[hood.axis]) hood.axis = k;
            std::sort(hood.candidates.begin(), hood.candidates.end(),
                      [axis = hood.axis](const Candidate& a, const Candidate& b) { return a.terms[axis] < b.terms[axis]; });
            neighbourhoods_.push_back(std::move(hood));
            node->neighbourhood = neighbourhoods_.size();
        }
        return neighbourhoods_[node->neighbourhood - 1];
    }

    void CollectColors(const Node* node, std::vector<Candidate>& into) const {
        for (std::size_t i = 0; i < children_; i++)
            if (node->child[i] != nullptr) CollectColors(node->child[i], into);
        if (node->number_unique != 0) into.push_back(colors_by_number_[node->color_number]);
    }

    const std::size_t children_;
    const bool merge_only_over_wanted_;
    std::size_t free_nodes_ = 0;
    Node* next_node_ = nullptr;
    std::vector<std::unique_ptr<Node[]>> lists_;
    double pruning_threshold_ = 0, next_threshold_ = 0;
    std::vector<Candidate> colors_by_number_;
    std::deque<Neighbourhood> neighbourhoods_;
};

}  // namespace pixvane::octree
