// The library's runs of input pixels and their weights for each output
// pixel along one direction of a resize, the same in both of its
// generations (resize.c, ImageMagick License); only the filter differs.
#pragma once

#include "magick/MagickApi.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace pixvane {

struct Contribution {
    ssize_t start = 0;
    std::vector<double> weights;
};

// The input run and weights of each output pixel along one direction, for
// a filter of support `filterSupport` whose weight at x is `weight(x)`; or
// nothing where the library would sample instead of filter.
template <typename Weight>
std::optional<std::vector<Contribution>> Contributions(double filterSupport, Weight&& weight, double factor,
                                                       std::size_t inputSize, std::size_t outputSize) {
    double scale = std::max(1.0 / factor + MagickEpsilon, 1.0);
    const double support = scale * filterSupport;
    if (!(support > 0.5)) return std::nullopt;
    scale = PerceptibleReciprocal(scale);
    std::vector<Contribution> contributions(outputSize);
    for (std::size_t x = 0; x < outputSize; ++x) {
        const double bisect = (double)(x + 0.5) / factor + MagickEpsilon;
        const ssize_t start = (ssize_t)std::max(bisect - support + 0.5, 0.0);
        const ssize_t stop = (ssize_t)std::min(bisect + support + 0.5, (double)inputSize);
        if (stop <= start) return std::nullopt;
        Contribution& c = contributions[x];
        c.start = start;
        double density = 0.0;
        for (ssize_t n = 0; n < stop - start; ++n) {
            c.weights.push_back(weight(scale * ((double)(start + n) - bisect + 0.5)));
            density += c.weights.back();
        }
        if (density != 0.0 && density != 1.0) {
            density = PerceptibleReciprocal(density);
            for (double& w : c.weights) w *= density;
        }
    }
    return contributions;
}

// The most output pixels that take one input pixel (how many sums a pass
// in order of the input keeps at once); nothing where the runs do not
// advance with the output (the library's always do).
inline std::optional<std::size_t> SumsAtOnce(const std::vector<Contribution>& contributions) {
    auto end = [&](std::size_t y) { return contributions[y].start + ssize_t(contributions[y].weights.size()); };
    std::size_t most = 1;
    for (std::size_t y = 1, first = 0; y < contributions.size(); ++y) {
        if (contributions[y].start < contributions[y - 1].start || end(y) < end(y - 1)) return std::nullopt;
        while (end(first) <= contributions[y].start) ++first;
        most = std::max(most, y - first + 1);
    }
    return most;
}

}  // namespace pixvane
