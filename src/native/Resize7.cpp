#include "native/Resize.h"

#include "core/Progress.h"

#include "magick/MagickHandles.h"
#include "native/CpuVariants.h"
#include "native/Contributions.h"
#include "native/FastPaths.h"
#include "native/Pixels7.h"

#include "magick/MagickApi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

// "-resize WxH!" as ImageMagick 7.1.1-43 does it (resize.c, ImageMagick
// License): two passes, one per direction, each output pixel a weighted
// sum of a run of input pixels, red, green and blue weighted by alpha too
// where there is alpha. Version 7 keeps its filters private, so their
// weights are worked out here as it works them out: Lanczos (a three-lobed
// sinc windowed by a sinc, both its fast approximation) for a reduced
// opaque colour picture, Mitchell (the cubic of B = C = 1/3) otherwise. The
// sums are the library's, in its order, over the picture's pixels read
// once into memory. Pictures not in sRGB, with masks, limited channels or
// filter settings of their own are left to the library.

namespace pixvane {

namespace {

// The library's value of pi, a double.
constexpr double Pi = 3.1415926535897932384626433832795028841971693993751058209749445923078164062;

// The library's approximation of sin(pi x)/(pi x) for a 16-bit build.
double SincFast(double x) {
    if (x > 4.0) {
        const double alpha = (double)(Pi * x);
        return std::sin((double)alpha) / alpha;
    }
    const double xx = x * x;
    const double c0 = 0.173611107357320220183368594093166520811e-2L;
    const double c1 = -0.384240921114946632192116762889211361285e-3L;
    const double c2 = 0.394201182359318128221229891724947048771e-4L;
    const double c3 = -0.250963301609117217660068889165550534856e-5L;
    const double c4 = 0.111902032818095784414237782071368805120e-6L;
    const double c5 = -0.372895101408779549368465614321137048875e-8L;
    const double c6 = 0.957694196677572570319816780188718518330e-10L;
    const double c7 = -0.187208577776590710853865174371617338991e-11L;
    const double c8 = 0.253524321426864752676094495396308636823e-13L;
    const double c9 = -0.177084805010701112639035485248501049364e-15L;
    const double p = c0 + xx * (c1 + xx * (c2 + xx * (c3 + xx * (c4 + xx * (c5 + xx * (c6 + xx * (c7 + xx * (c8 + xx * c9))))))));
    return (xx - 1.0) * (xx - 4.0) * (xx - 9.0) * (xx - 16.0) * p;
}

// The two filters the library chooses between for a plain resize.
struct Filter {
    bool lanczos;
    double support, windowScale;
    double coefficient[7];

    explicit Filter(bool isLanczos) : lanczos(isLanczos), support(isLanczos ? 3.0 : 2.0), coefficient{} {
        // The window's scale: its own (1 for the sinc) over its support.
        windowScale = 1.0 * PerceptibleReciprocal(support);
        if (!lanczos) {
            const double B = 1. / 3., C = 1. / 3.;
            const double twoB = B + B;
            coefficient[0] = 1.0 - (1.0 / 3.0) * B;
            coefficient[1] = -3.0 + twoB + C;
            coefficient[2] = 2.0 - 1.5 * B - C;
            coefficient[3] = (4.0 / 3.0) * B + 4.0 * C;
            coefficient[4] = -8.0 * C - twoB;
            coefficient[5] = B + 5.0 * C;
            coefficient[6] = (-1.0 / 6.0) * B - C;
        }
    }

    double CubicBC(double x) const {
        if (x < 1.0) return coefficient[0] + x * (x * (coefficient[1] + x * coefficient[2]));
        if (x < 2.0) return coefficient[3] + x * (coefficient[4] + x * (coefficient[5] + x * coefficient[6]));
        return 0.0;
    }

    // GetResizeFilterWeight: the blur is 1; Mitchell's window is a box.
    double Weight(double x) const {
        const double blurred = std::fabs(x) * PerceptibleReciprocal(1.0);
        if (!lanczos) return 1.0 * CubicBC(blurred);
        const double scale = SincFast(blurred * windowScale);
        return scale * SincFast(blurred);
    }
};


// A pixel's red, green, blue and alpha, side by side; each lane rounds as
// a lone double does.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));

inline Lanes LanesOf(const Rgba& p) { return Lanes{(double)p.red, (double)p.green, (double)p.blue, (double)p.alpha}; }

// The sums of one output pixel, stored as the library stores them: with
// alpha, red, green and blue divided by the sum of their weights.
inline Rgba Store(Lanes sum, double gamma, bool alpha) {
    if (alpha) {
        const double g = PerceptibleReciprocal(gamma);
        return {ClampToQuantum(g * sum[0]), ClampToQuantum(g * sum[1]), ClampToQuantum(g * sum[2]),
                ClampToQuantum(sum[3])};
    }
    return {ClampToQuantum(sum[0]), ClampToQuantum(sum[1]), ClampToQuantum(sum[2]), (Quantum)OpaqueAlpha};
}

// Adds one input pixel by its weight: with alpha, colours weighted by
// the weight times the pixel's alpha, alpha by the weight alone.
inline void Add(Lanes& sum, double& gamma, double weight, const Rgba& p, bool alpha) {
    if (alpha) {
        const double a = weight * QuantumScale * (double)p.alpha;
        sum += Lanes{a, a, a, weight} * LanesOf(p);
        gamma += a;
    } else {
        sum += weight * LanesOf(p);
    }
}

PIXVANE_VECTOR_BODY void AcrossBody(const Rgba* in, std::size_t inColumns, std::size_t rows, Rgba* out,
                                    const std::vector<Contribution>& contributions, bool alpha) {
    const std::size_t columns = contributions.size();
    for (std::size_t y = 0; y < rows; ++y) {
        // A stop asked for ends the pass; the caller throws.
        if (CancelRequested()) return;
        const Rgba* row = in + y * inColumns;
        for (std::size_t x = 0; x < columns; ++x) {
            const Contribution& c = contributions[x];
            Lanes sum{};
            double gamma = 0.0;
            for (std::size_t j = 0; j < c.weights.size(); ++j) Add(sum, gamma, c.weights[j], row[c.start + j], alpha);
            out[y * columns + x] = Store(sum, gamma, alpha);
        }
    }
}

// Each output row's sums over its input rows, channel by channel across
// the row so that the sums run side by side in the processor's vectors:
// each pixel still takes its rows in order, with the library's operations.
// The input rows are read once, in order, each turned into doubles and
// added to every output row that takes it, whose sums are kept meanwhile.
// False where the runs of input rows do not advance with the output rows
// (the library's never fail to).
PIXVANE_VECTOR_BODY bool DownBody(const Rgba* in, std::size_t columns, Rgba* out,
                                  const std::vector<Contribution>& contributions, bool alpha) {
    const std::size_t rows = contributions.size();
    auto start = [&](std::size_t y) { return contributions[y].start; };
    auto end = [&](std::size_t y) { return contributions[y].start + ssize_t(contributions[y].weights.size()); };
    // The most output rows taking one input row: that many sums at once.
    const std::optional<std::size_t> atOnce = SumsAtOnce(contributions);
    if (!atOnce) return false;
    const std::size_t ring = *atOnce;
    std::vector<double> plane(4 * columns), sums(ring * 5 * columns);
    double* const R = plane.data();
    double* const G = R + columns;
    double* const B = G + columns;
    double* const A = B + columns;
    std::size_t begun = 0, stored = 0;
    for (ssize_t r = start(0); stored < rows; ++r) {
        for (; begun < rows && start(begun) <= r; ++begun)
            std::fill_n(sums.begin() + ssize_t(begun % ring * 5 * columns), 5 * columns, 0.0);
        if (begun == stored) continue;  // a row no output row takes
        if (CancelRequested()) return false;  // the caller throws
        const Rgba* row = in + std::size_t(r) * columns;
        for (std::size_t x = 0; x < columns; ++x) {
            R[x] = (double)row[x].red;
            G[x] = (double)row[x].green;
            B[x] = (double)row[x].blue;
            A[x] = (double)row[x].alpha;
        }
        for (std::size_t y = stored; y < begun; ++y) {
            const double w = contributions[y].weights[std::size_t(r - start(y))];
            double* const red = sums.data() + y % ring * 5 * columns;
            double* const green = red + columns;
            double* const blue = green + columns;
            double* const opacity = blue + columns;
            double* const gamma = opacity + columns;
            if (alpha) {
                const double scaled = w * QuantumScale;
                for (std::size_t x = 0; x < columns; ++x) {
                    const double a = scaled * A[x];
                    red[x] += a * R[x];
                    green[x] += a * G[x];
                    blue[x] += a * B[x];
                    opacity[x] += w * A[x];
                    gamma[x] += a;
                }
            } else {
                for (std::size_t x = 0; x < columns; ++x) {
                    red[x] += w * R[x];
                    green[x] += w * G[x];
                    blue[x] += w * B[x];
                }
            }
        }
        for (; stored < begun && end(stored) <= r + 1; ++stored) {
            const double* const red = sums.data() + stored % ring * 5 * columns;
            const double* const green = red + columns;
            const double* const blue = green + columns;
            const double* const opacity = blue + columns;
            const double* const gamma = opacity + columns;
            for (std::size_t x = 0; x < columns; ++x)
                out[stored * columns + x] = Store(Lanes{red[x], green[x], blue[x], opacity[x]}, gamma[x], alpha);
        }
    }
    return true;
}

// Whether the library resizes `image` as done here.
bool TakenHere(const Image* image) {
    if (image->colorspace != sRGBColorspace || image->filter != UndefinedFilter || image->read_mask != MagickFalse ||
        image->write_mask != MagickFalse || image->columns == 0 || image->rows == 0)
        return false;
    for (const char* setting : {"filter:filter", "filter:window", "filter:lobes", "filter:blur", "filter:support",
                                "filter:win-support", "filter:b", "filter:c", "filter:verbose", "filter:sigma"})
        if (GetImageArtifact(image, setting) != nullptr) return false;
    const bool alpha = image->alpha_trait != UndefinedPixelTrait;
    const PixelTrait colour = alpha ? PixelTrait(UpdatePixelTrait | BlendPixelTrait) : UpdatePixelTrait;
    for (const PixelChannel channel : {RedPixelChannel, GreenPixelChannel, BluePixelChannel})
        if (GetPixelChannelTraits(image, channel) != colour) return false;
    if (alpha && GetPixelChannelTraits(image, AlphaPixelChannel) != UpdatePixelTrait) return false;
    return GetPixelChannels(image) == (alpha ? 4u : 3u) + (image->storage_class == PseudoClass ? 1u : 0u);
}

TImageRef Resize(const Image* image, std::size_t columns, std::size_t rows, ExceptionInfo* exception) {
    const std::size_t inColumns = image->columns, inRows = image->rows;
    if (!TakenHere(image) || (columns == inColumns && rows == inRows)) return nullptr;
    const double x_factor = (double)(columns * PerceptibleReciprocal((double)inColumns));
    const double y_factor = (double)(rows * PerceptibleReciprocal((double)inRows));
    const bool alpha = image->alpha_trait != UndefinedPixelTrait;
    const bool lanczos = !(image->storage_class == PseudoClass || alpha || (x_factor * y_factor) > 1.0);
    const Filter filter(lanczos);
    const auto weight = [&filter](double x) { return filter.Weight(x); };
    const auto across = Contributions(filter.support * 1.0, weight, x_factor, inColumns, columns);
    const auto down = Contributions(filter.support * 1.0, weight, y_factor, inRows, rows);
    if (!across || !down) return nullptr;
    Took(lanczos ? Branch::ResizeLanczos : Branch::ResizeMitchell);
    Took(alpha ? Branch::ResizeMatte : Branch::ResizeColour);
    const bool horizontalFirst = x_factor > y_factor;
    Took(horizontalFirst ? Branch::ResizeAcrossFirst : Branch::ResizeDownFirst);

    std::vector<Rgba> copy;
    const TCacheView inView(AcquireVirtualCacheView(image, exception));
    const Rgba* in = PixelsOf(image, inView.get(), copy, exception);
    if (!in) return nullptr;
    std::vector<Rgba> middle(horizontalFirst ? columns * inRows : inColumns * rows), out(columns * rows);
    if (horizontalFirst) {
        Vectorised<&AcrossBody>(in, inColumns, inRows, middle.data(), *across, alpha);
        ThrowIfCancelled();
        if (!Vectorised<&DownBody>(middle.data(), columns, out.data(), *down, alpha)) {
            ThrowIfCancelled();
            return nullptr;
        }
    } else {
        if (!Vectorised<&DownBody>(in, inColumns, middle.data(), *down, alpha)) {
            ThrowIfCancelled();
            return nullptr;
        }
        Vectorised<&AcrossBody>(middle.data(), inColumns, rows, out.data(), *across, alpha);
        ThrowIfCancelled();
    }

    TImageRef result(CloneImage(image, columns, rows, MagickTrue, exception));
    if (!result || SetImageStorageClass(result.get(), DirectClass, exception) == MagickFalse) return nullptr;
    const TCacheView view(AcquireAuthenticCacheView(result.get(), exception));
    for (std::size_t y = 0; y < rows; ++y) {
        Quantum* q = QueueCacheViewAuthenticPixels(view.get(), 0, (ssize_t)y, columns, 1, exception);
        if (!q) return nullptr;
        const std::size_t channels = GetPixelChannels(result.get());
        const Rgba* p = out.data() + y * columns;
        for (std::size_t x = 0; x < columns; ++x, q += channels) {
            SetPixelRed(result.get(), p[x].red, q);
            SetPixelGreen(result.get(), p[x].green, q);
            SetPixelBlue(result.get(), p[x].blue, q);
            if (alpha) SetPixelAlpha(result.get(), p[x].alpha, q);
        }
        if (SyncCacheViewAuthenticPixels(view.get(), exception) == MagickFalse) return nullptr;
    }
    result->type = image->type;
    if (TookBrokenBranch()) SpoilForTesting(result.get());
    return result;
}

}  // namespace

bool ResizeFiltersFound() { return true; }  // worked out here

bool ResizeExactly(const std::string& from, const std::string& to, std::size_t columns, std::size_t rows) {
    ForgetTakenBranches();
    if (columns == 0 || rows == 0) return false;
    const TException exception;
    const TImageRef image = RegisteredImage(from, exception);
    if (!image) return false;
    try {
        const TImageRef resized = Resize(image.get(), columns, rows, exception.get());
        return resized && SetImageRegistry(ImageRegistryType, to.c_str(), resized.get(), exception.get()) != MagickFalse;
    } catch (const std::bad_alloc&) {
        return false;  // the library's own way may still fit
    }
}

// Prepared pictures are kept apart from the library's cache only on
// version 6.
bool ResizeExactly(TPreparedRows&, const std::string&, std::size_t, std::size_t) { return false; }

}  // namespace pixvane
