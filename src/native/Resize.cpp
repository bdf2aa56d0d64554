#include "native/Resize.h"

#include "core/Progress.h"

#include "native/Contributions.h"
#include "native/FastPaths.h"
#include "magick/MagickHandles.h"
#include "native/CpuVariants.h"

#include "platform/Child.h"
#include "magick/MagickApi.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// The library's resize filters: exported by it, though declared only in its
// private headers, so they are looked up when first needed; a library
// without them leaves resizing to the library. Their weights are taken from
// the library itself, so that only the summing below is ours.
typedef struct _ResizeFilter ResizeFilter;

namespace {

struct FilterFunctions {
    ResizeFilter* (*acquire)(const Image*, const FilterTypes, const MagickRealType, const MagickBooleanType,
                             ExceptionInfo*) = nullptr;
    ResizeFilter* (*destroy)(ResizeFilter*) = nullptr;
    MagickRealType (*support)(const ResizeFilter*) = nullptr;
    MagickRealType (*weight)(const ResizeFilter*, const MagickRealType) = nullptr;
    bool Found() const { return acquire && destroy && support && weight; }
};

const FilterFunctions& Filters() {
    static const FilterFunctions functions = [] {
        FilterFunctions f;
        // From the very library that resizes, not whichever object of the
        // process happens to define the names first.
        const void* resize = reinterpret_cast<const void*>(&ResizeImage);
        f.acquire = reinterpret_cast<decltype(f.acquire)>(pixvane::SymbolBeside(resize, "AcquireResizeFilter"));
        f.destroy = reinterpret_cast<decltype(f.destroy)>(pixvane::SymbolBeside(resize, "DestroyResizeFilter"));
        f.support = reinterpret_cast<decltype(f.support)>(pixvane::SymbolBeside(resize, "GetResizeFilterSupport"));
        f.weight = reinterpret_cast<decltype(f.weight)>(pixvane::SymbolBeside(resize, "GetResizeFilterWeight"));
        return f;
    }();
    return functions;
}

// A filter given back however its use ends (the weights' vectors may throw).
struct TFilterDeleter {
    void operator()(ResizeFilter* filter) const { Filters().destroy(filter); }
};
using TResizeFilter = std::unique_ptr<ResizeFilter, TFilterDeleter>;

}  // namespace

// The library resizes in two passes, one per direction, each output pixel a
// weighted sum of a run of input pixels (weighted by alpha too, when there
// is alpha). It fetches every run through its pixel cache, a copy of a tall
// strip for each output column. This does the same sums in the same order
// (ImageMagick 6.9, resize.c, ImageMagick License) over the pixels in
// memory, a whole row at a time. It follows ImageMagick 6.9.11-60; any
// other release takes the library's own path (FastPaths.h).

namespace pixvane {

namespace {

struct Sums {
    MagickRealType red = 0, green = 0, blue = 0, opacity = 0, gamma = 0;

    void Add(double weight, const PixelPacket& p, bool matte) {
        if (!matte) {
            const MagickRealType alpha = weight;
            red += alpha * GetPixelRed(&p);
            green += alpha * GetPixelGreen(&p);
            blue += alpha * GetPixelBlue(&p);
            opacity += alpha * GetPixelOpacity(&p);
            return;
        }
        const MagickRealType alpha = weight * QuantumScale * GetPixelAlpha(&p);
        red += alpha * GetPixelRed(&p);
        green += alpha * GetPixelGreen(&p);
        blue += alpha * GetPixelBlue(&p);
        opacity += weight * GetPixelOpacity(&p);
        gamma += alpha;
    }

    void Store(PixelPacket& q, bool matte) const {
        if (!matte) {
            SetPixelRed(&q, ClampToQuantum(red));
            SetPixelGreen(&q, ClampToQuantum(green));
            SetPixelBlue(&q, ClampToQuantum(blue));
            SetPixelOpacity(&q, ClampToQuantum(opacity));
            return;
        }
        const double g = PerceptibleReciprocal(gamma);
        SetPixelRed(&q, ClampToQuantum(g * red));
        SetPixelGreen(&q, ClampToQuantum(g * green));
        SetPixelBlue(&q, ClampToQuantum(g * blue));
        SetPixelOpacity(&q, ClampToQuantum(opacity));
    }
};

// The rows of the picture to resize: a whole picture at hand in memory, or
// rows made one at a time.
using RowAt = std::function<const PixelPacket*(ssize_t)>;

bool Horizontal(const RowAt& rowAt, std::size_t rows, PixelPacket* out, const std::vector<Contribution>& contributions,
                bool matte) {
    const std::size_t outColumns = contributions.size();
    for (std::size_t y = 0; y < rows; ++y) {
        ThrowIfCancelled();  // a stop asked for ends the pass
        const PixelPacket* row = rowAt(ssize_t(y));
        if (!row) return false;
        PixelPacket* q = out + y * outColumns;
        for (std::size_t x = 0; x < outColumns; ++x) {
            const Contribution& c = contributions[x];
            Sums sums;
            for (std::size_t i = 0; i < c.weights.size(); ++i) sums.Add(c.weights[i], row[c.start + i], matte);
            sums.Store(q[x], matte);
        }
    }
    return true;
}

// Up to this many input rows are added to an output row's sums in one go,
// the sums held in registers meanwhile rather than written back after each.
constexpr std::size_t BlockRows = 4;

// The strip of up to BlockRows input rows as the sums take them, each
// sample once: channel by channel, row by row.
struct Samples {
    explicit Samples(std::size_t strip) : strip(strip), values(BlockRows * 5 * strip) {}
    MagickRealType* Channel(std::size_t row, int channel) { return values.data() + (row * 5 + channel) * strip; }
    std::size_t strip;
    std::vector<MagickRealType> values;
};

enum class Channels { Colour, Grey, Matte };

// Four sums side by side: each lane rounds as a lone double does.
using Lanes = MagickRealType __attribute__((vector_size(4 * sizeof(MagickRealType))));

template <typename T>
[[gnu::always_inline]] inline T Load(const MagickRealType* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
[[gnu::always_inline]] inline void Put(MagickRealType* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// Adds Count input rows (weights w) to one output row's sums at x, one sum
// or four side by side (T), each sum in order of the rows, with the
// library's operations.
template <Channels Kind, std::size_t Count, typename T>
[[gnu::always_inline]] inline void AddRowsAt(Samples& in, const double* w, const double* scaled, MagickRealType* red,
                                            std::size_t strip, std::size_t x) {
    MagickRealType* const green = red + strip;
    MagickRealType* const blue = green + strip;
    MagickRealType* const opacity = blue + strip;
    MagickRealType* const gamma = opacity + strip;
    if constexpr (Kind == Channels::Matte) {
        T sr = Load<T>(red + x), sg = Load<T>(green + x), sb = Load<T>(blue + x), so = Load<T>(opacity + x),
          sa = Load<T>(gamma + x);
        for (std::size_t j = 0; j < Count; ++j) {
            const T alpha = scaled[j] * Load<T>(in.Channel(j, 4) + x);
            sr += alpha * Load<T>(in.Channel(j, 0) + x);
            sg += alpha * Load<T>(in.Channel(j, 1) + x);
            sb += alpha * Load<T>(in.Channel(j, 2) + x);
            so += w[j] * Load<T>(in.Channel(j, 3) + x);
            sa += alpha;
        }
        Put(red + x, sr), Put(green + x, sg), Put(blue + x, sb), Put(opacity + x, so), Put(gamma + x, sa);
    } else if constexpr (Kind == Channels::Grey) {
        T sr = Load<T>(red + x), so = Load<T>(opacity + x);
        for (std::size_t j = 0; j < Count; ++j) {
            sr += w[j] * Load<T>(in.Channel(j, 0) + x);
            so += w[j] * Load<T>(in.Channel(j, 3) + x);
        }
        Put(red + x, sr), Put(opacity + x, so);
    } else {
        T sr = Load<T>(red + x), sg = Load<T>(green + x), sb = Load<T>(blue + x), so = Load<T>(opacity + x);
        for (std::size_t j = 0; j < Count; ++j) {
            sr += w[j] * Load<T>(in.Channel(j, 0) + x);
            sg += w[j] * Load<T>(in.Channel(j, 1) + x);
            sb += w[j] * Load<T>(in.Channel(j, 2) + x);
            so += w[j] * Load<T>(in.Channel(j, 3) + x);
        }
        Put(red + x, sr), Put(green + x, sg), Put(blue + x, sb), Put(opacity + x, so);
    }
}

// The same over x in [0, n).
template <Channels Kind, std::size_t Count>
[[gnu::always_inline]] inline void AddRows(Samples& in, const double* w, MagickRealType* red, std::size_t strip,
                                          std::size_t n) {
    double scaled[Count];
    for (std::size_t j = 0; j < Count; ++j) scaled[j] = w[j] * QuantumScale;
    std::size_t x = 0;
    for (; x + 4 <= n; x += 4) AddRowsAt<Kind, Count, Lanes>(in, w, scaled, red, strip, x);
    for (; x < n; ++x) AddRowsAt<Kind, Count, MagickRealType>(in, w, scaled, red, strip, x);
}

// The same for a count known only when running: each count its own loop,
// unrolled over the rows.
template <Channels Kind, std::size_t... Counts>
[[gnu::always_inline]] inline void AddRows(Samples& in, const double* w, std::size_t count, MagickRealType* red,
                                          std::size_t strip, std::size_t n, std::index_sequence<Counts...>) {
    ((count == Counts + 1 ? AddRows<Kind, Counts + 1>(in, w, red, strip, n) : void()), ...);
}

// Each channel in its own array so that a row's pixels are summed side by
// side. Each input row is read once, for every output row that takes it, a
// strip of columns at a time so that the sums stay in the processor's
// cache, and up to BlockRows rows at a time: each output pixel still takes
// its input rows in order, with the same operations. Wider vectors where
// the processor has them; they round each lane as the narrow ones do. False
// where the runs of input rows do not advance with the output rows (the
// library's never fail to), or where a row cannot be read. Rows made one at
// a time (not Whole) are read once, in a single strip as wide as the
// picture. Of grey rows without alpha only red is summed: green and blue
// would take the same values through the same operations.
template <bool Whole>
PIXVANE_VECTOR_BODY bool VerticalBody(const PixelPacket* in, const RowAt& rowAt, std::size_t columns, PixelPacket* out,
                                      const std::vector<Contribution>& contributions, bool matte, bool greyRows) {
    const bool grey = greyRows && !matte;
    const std::size_t rows = contributions.size();
    auto start = [&](std::size_t y) { return contributions[y].start; };
    auto end = [&](std::size_t y) { return contributions[y].start + ssize_t(contributions[y].weights.size()); };
    // The most output rows taking one input row: that many sums at once.
    const std::optional<std::size_t> atOnce = SumsAtOnce(contributions);
    if (!atOnce) return false;
    const std::size_t ring = *atOnce;
    const std::size_t strip = Whole ? 128 : columns;
    Took(matte ? Branch::ResizeMatte : grey ? Branch::ResizeGreyRows : Branch::ResizeColour);
    if (columns > strip) Took(Branch::ResizeStrips);
    if (!Whole) Took(Branch::ResizeRowByRow);
    std::vector<MagickRealType> sums(ring * 5 * strip);
    Samples samples(strip);
    for (std::size_t x0 = 0; x0 < columns; x0 += strip) {
        const std::size_t n = std::min(strip, columns - x0);
        std::size_t begun = 0, stored = 0;
        for (ssize_t r = start(0); stored < rows;) {
            for (; begun < rows && start(begun) <= r; ++begun)
                std::fill_n(sums.begin() + (begun % ring) * 5 * strip, 5 * strip, 0.0);
            if (begun == stored) {  // a row no output row takes
                ++r;
                continue;
            }
            // A stop asked for ends the pass; the caller throws.
            if (CancelRequested()) return false;
            // The rows from r on that the output rows begun take, up to
            // where another output row begins: every output row of the
            // block then has its sums from before it, in a slot of its own.
            std::size_t count = 1;
            while (count < BlockRows && r + ssize_t(count) < end(begun - 1) &&
                   (begun == rows || start(begun) > r + ssize_t(count)))
                ++count;
            for (std::size_t j = 0; j < count; ++j) {
                const PixelPacket* row = Whole ? in + (r + ssize_t(j)) * ssize_t(columns) + x0 : rowAt(r + ssize_t(j));
                if (!row) return false;
                // The strip's rows lie a picture's width apart, each on
                // another page, where the processor's own prefetching
                // stops: ask a block ahead.
                if (Whole && r + ssize_t(j + BlockRows) < end(rows - 1))
                    for (std::size_t b = 0; b < n * sizeof(PixelPacket); b += 64)
                        __builtin_prefetch(reinterpret_cast<const char*>(row + BlockRows * columns) + b);
                MagickRealType* const inRed = samples.Channel(j, 0);
                MagickRealType* const inGreen = samples.Channel(j, 1);
                MagickRealType* const inBlue = samples.Channel(j, 2);
                MagickRealType* const inOpacity = samples.Channel(j, 3);
                MagickRealType* const inAlpha = samples.Channel(j, 4);
                for (std::size_t x = 0; x < n; ++x) {
                    inRed[x] = GetPixelRed(row + x);
                    inOpacity[x] = GetPixelOpacity(row + x);
                    inAlpha[x] = GetPixelAlpha(row + x);
                }
                if (!grey)
                    for (std::size_t x = 0; x < n; ++x) {
                        inGreen[x] = GetPixelGreen(row + x);
                        inBlue[x] = GetPixelBlue(row + x);
                    }
            }
            for (std::size_t y = stored; y < begun; ++y) {
                const Contribution& c = contributions[y];
                // Every output row of the block began at r or before; some
                // end within it.
                const std::size_t taken = std::size_t(std::min(end(y), r + ssize_t(count)) - r);
                const double* weights = c.weights.data() + (r - c.start);
                MagickRealType* red = sums.data() + (y % ring) * 5 * strip;
                constexpr auto counts = std::make_index_sequence<BlockRows>();
                if (matte) AddRows<Channels::Matte>(samples, weights, taken, red, strip, n, counts);
                else if (grey) AddRows<Channels::Grey>(samples, weights, taken, red, strip, n, counts);
                else AddRows<Channels::Colour>(samples, weights, taken, red, strip, n, counts);
            }
            r += ssize_t(count);
            for (; stored < begun && end(stored) <= r; ++stored) {
                const MagickRealType* s = sums.data() + (stored % ring) * 5 * strip;
                PixelPacket* q = out + stored * columns + x0;
                const MagickRealType* const green = grey ? s : s + strip;
                const MagickRealType* const blue = grey ? s : s + 2 * strip;
                for (std::size_t x = 0; x < n; ++x)
                    Sums{s[x], green[x], blue[x], s[3 * strip + x], s[4 * strip + x]}.Store(q[x], matte);
            }
        }
    }
    return true;
}

template <bool Whole>
bool Vertical(const PixelPacket* in, const RowAt& rowAt, std::size_t columns, PixelPacket* out,
              const std::vector<Contribution>& contributions, bool matte, bool greyRows) {
    return Vectorised<&VerticalBody<Whole>>(in, rowAt, columns, out, contributions, matte, greyRows);
}

// The resized picture, or null where the library would do otherwise.
// Read whole where the rows are in memory already, else row by row.
TImageRef Resize(TPreparedRows& source, std::size_t columns, std::size_t rows, ExceptionInfo* exception) {
    const Image* image = source.Attributes();
    const std::size_t inColumns = source.Columns(), inRows = source.Rows();
    if (image->filter != UndefinedFilter || image->blur != 1.0 || image->colorspace == CMYKColorspace ||
        (columns == inColumns && rows == inRows) || inColumns == 0 || inRows == 0)
        return nullptr;
    const MagickRealType x_factor = (MagickRealType)columns / (MagickRealType)inColumns;
    const MagickRealType y_factor = (MagickRealType)rows / (MagickRealType)inRows;
    FilterTypes filter_type = LanczosFilter;
    if (image->storage_class == PseudoClass || image->matte != MagickFalse || (x_factor * y_factor) > 1.0)
        filter_type = MitchellFilter;
    const TResizeFilter filter(Filters().acquire(image, filter_type, image->blur, MagickFalse, exception));
    if (!filter) return nullptr;
    const auto weight = [&filter](double x) { return Filters().weight(filter.get(), x); };
    const double support = Filters().support(filter.get());
    const auto across = Contributions(support, weight, x_factor, inColumns, columns);
    const auto down = Contributions(support, weight, y_factor, inRows, rows);
    if (!across || !down) return nullptr;

    Took(filter_type == LanczosFilter ? Branch::ResizeLanczos : Branch::ResizeMitchell);
    const bool horizontalFirst = x_factor > y_factor;
    Took(horizontalFirst ? Branch::ResizeAcrossFirst : Branch::ResizeDownFirst);
    const TImageRef middle(horizontalFirst ? CloneImage(image, columns, inRows, MagickTrue, exception)
                                           : CloneImage(image, inColumns, rows, MagickTrue, exception));
    TImageRef result(CloneImage(image, columns, rows, MagickTrue, exception));
    if (!middle || !result || SetImageStorageClass(middle.get(), DirectClass) == MagickFalse ||
        SetImageStorageClass(result.get(), DirectClass) == MagickFalse)
        return nullptr;
    const TCacheView betweenView(AcquireAuthenticCacheView(middle.get(), exception));
    PixelPacket* between = QueueCacheViewAuthenticPixels(betweenView.get(), 0, 0, middle->columns,
                                                         middle->rows, exception);
    if (!between) return nullptr;
    const PixelPacket* whole = source.Whole();
    const RowAt inRow = whole ? RowAt([&](ssize_t y) { return whole + std::size_t(y) * inColumns; })
                              : RowAt([&](ssize_t y) { return source.Row(y); });
    const bool matte = image->matte != MagickFalse, grey = source.Grey();
    if (!(horizontalFirst  ? Horizontal(inRow, inRows, between, *across, matte)
          : whole          ? Vertical<true>(whole, inRow, inColumns, between, *down, matte, grey)
                           : Vertical<false>(nullptr, inRow, inColumns, between, *down, matte, grey))) {
        ThrowIfCancelled();
        return nullptr;
    }
    if (SyncCacheViewAuthenticPixels(betweenView.get(), exception) == MagickFalse) return nullptr;
    const TCacheView middleView(AcquireVirtualCacheView(middle.get(), exception));
    const TCacheView resultView(AcquireAuthenticCacheView(result.get(), exception));
    const PixelPacket* from = GetCacheViewVirtualPixels(middleView.get(), 0, 0, middle->columns,
                                                        middle->rows, exception);
    PixelPacket* out = QueueCacheViewAuthenticPixels(resultView.get(), 0, 0, columns, rows, exception);
    if (!from || !out) return nullptr;
    const bool middleMatte = middle->matte != MagickFalse;
    const RowAt middleRow = [&](ssize_t y) { return from + std::size_t(y) * middle->columns; };
    if (!(horizontalFirst ? Vertical<true>(from, middleRow, columns, out, *down, middleMatte, false)
                          : Horizontal(middleRow, rows, out, *across, middleMatte))) {
        ThrowIfCancelled();
        return nullptr;
    }
    if (SyncCacheViewAuthenticPixels(resultView.get(), exception) == MagickFalse) return nullptr;
    result->type = image->type;
    if (TookBrokenBranch()) SpoilForTesting(result.get());
    return result;
}


}  // namespace

bool ResizeFiltersFound() { return Filters().Found(); }

bool ResizeExactly(const std::string& from, const std::string& to, std::size_t columns, std::size_t rows) {
    // A view of its own: the picture's pixels may be shared with another
    // thread's copy of it.
    const std::unique_ptr<TPreparedRows> picture = RowsOfPicture(from);
    if (!picture) return false;
    try {
        return ResizeExactly(*picture, to, columns, rows);
    } catch (const std::bad_alloc&) {
        return false;  // the library's own way may still fit
    }
}

bool ResizeExactly(TPreparedRows& from, const std::string& to, std::size_t columns, std::size_t rows) {
    ForgetTakenBranches();
    if (columns == 0 || rows == 0 || !Filters().Found()) return false;
    const TException exception;
    const TImageRef resized = Resize(from, columns, rows, exception.get());
    return resized && SetImageRegistry(ImageRegistryType, to.c_str(), resized.get(), exception.get()) != MagickFalse;
}

}  // namespace pixvane
