#include "picture/SmallPng.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "picture/PngImage.h"

namespace pixvane {

namespace {

// One way of storing the pixels: IHDR's colour type and depth, the PLTE
// and tRNS chunks' data, and the rows as stored, before filtering.
struct TLayout {
    int colorType = 6;
    int bitDepth = 8;
    std::vector<std::uint8_t> palette;      // PLTE
    std::vector<std::uint8_t> transparent;  // tRNS
    std::size_t rowBytes = 0;
    int filterBytes = 4;                    // bytes a complete pixel, at least 1
    std::vector<std::uint8_t> rows;
};

// What the pixels allow, found in one pass.
struct TFacts {
    bool opaque = true;      // every alpha 255
    bool grey = true;        // every pixel's red, green and blue equal
    bool binaryAlpha = true; // every alpha 0 or 255
    std::optional<std::array<std::uint8_t, 3>> key;  // the one colour of every transparent pixel
    bool keyClash = false;   // ... that an opaque pixel has too, or several colours
    std::vector<std::uint32_t> colours;  // distinct RGBA, first seen first; empty over 256
};

std::uint32_t ColourOf(const std::uint8_t* p) { return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

TFacts FactsOf(const RgbaImage& image) {
    TFacts facts;
    std::unordered_map<std::uint32_t, int> seen;
    bool many = false;
    const std::size_t count = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &image.pixels[4 * i];
        facts.opaque = facts.opaque && p[3] == 255;
        facts.grey = facts.grey && p[0] == p[1] && p[1] == p[2];
        facts.binaryAlpha = facts.binaryAlpha && (p[3] == 0 || p[3] == 255);
        if (p[3] == 0) {
            const std::array<std::uint8_t, 3> rgb{p[0], p[1], p[2]};
            if (!facts.key) facts.key = rgb;
            else if (*facts.key != rgb) facts.keyClash = true;
        }
        if (!many) {
            const std::uint32_t colour = ColourOf(p);
            if (seen.emplace(colour, 0).second) {
                if (seen.size() > 256) many = true;
                else facts.colours.push_back(colour);
            }
        }
    }
    if (many) facts.colours.clear();
    // The key must not stand for an opaque pixel too.
    if (facts.key && !facts.keyClash)
        for (std::size_t i = 0; i < count && !facts.keyClash; ++i) {
            const std::uint8_t* p = &image.pixels[4 * i];
            facts.keyClash = p[3] == 255 && p[0] == (*facts.key)[0] && p[1] == (*facts.key)[1] && p[2] == (*facts.key)[2];
        }
    return facts;
}

// Packs values of `bits` bits (1, 2, 4 or 8) into rows, leftmost in the
// high bits.
TLayout Packed(const RgbaImage& image, int bits, const std::function<std::uint8_t(const std::uint8_t*)>& value) {
    TLayout layout;
    layout.bitDepth = bits;
    layout.filterBytes = 1;
    layout.rowBytes = (std::size_t(image.width) * bits + 7) / 8;
    layout.rows.assign(layout.rowBytes * image.height, 0);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = &layout.rows[layout.rowBytes * y];
        const std::uint8_t* p = &image.pixels[std::size_t(4) * image.width * y];
        for (int x = 0; x < image.width; ++x, p += 4) {
            const int bit = x * bits;
            row[bit / 8] |= std::uint8_t(value(p) << (8 - bits - bit % 8));
        }
    }
    return layout;
}

// Whole bytes a sample: the channels of each pixel, in order.
TLayout Sampled(const RgbaImage& image, std::initializer_list<int> channels) {
    TLayout layout;
    layout.filterBytes = int(channels.size());
    layout.rowBytes = std::size_t(image.width) * channels.size();
    layout.rows.resize(layout.rowBytes * image.height);
    std::uint8_t* out = layout.rows.data();
    const std::size_t count = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < count; ++i)
        for (int c : channels) *out++ = image.pixels[4 * i + c];
    return layout;
}

// Fewest bits a grey sample needs: every value a multiple of 255 / (2^b - 1).
int GreyBits(const RgbaImage& image) {
    int bits = 1;
    const std::size_t count = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < count && bits < 8; ++i)
        while (bits < 8 && image.pixels[4 * i] % (255 / ((1 << bits) - 1)) != 0) bits *= 2;
    return bits;
}

std::vector<TLayout> LayoutsOf(const RgbaImage& image, bool rgbaOnly) {
    std::vector<TLayout> layouts;
    if (rgbaOnly) {
        layouts.push_back(Sampled(image, {0, 1, 2, 3}));
        return layouts;
    }
    const TFacts facts = FactsOf(image);
    if (!facts.colours.empty()) {
        // Translucent entries first: tRNS ends at the last of them.
        std::vector<std::uint32_t> order;
        for (std::uint32_t c : facts.colours)
            if (c >> 24 != 255) order.push_back(c);
        const std::size_t translucent = order.size();
        for (std::uint32_t c : facts.colours)
            if (c >> 24 == 255) order.push_back(c);
        std::unordered_map<std::uint32_t, std::uint8_t> index;
        for (std::size_t i = 0; i < order.size(); ++i) index[order[i]] = std::uint8_t(i);
        const int bits = order.size() <= 2 ? 1 : order.size() <= 4 ? 2 : order.size() <= 16 ? 4 : 8;
        TLayout palette = Packed(image, bits, [&index](const std::uint8_t* p) { return index.at(ColourOf(p)); });
        palette.colorType = 3;
        for (std::uint32_t c : order) palette.palette.insert(palette.palette.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
        for (std::size_t i = 0; i < translucent; ++i) palette.transparent.push_back(std::uint8_t(order[i] >> 24));
        layouts.push_back(std::move(palette));
    }
    const bool keyed = !facts.opaque && facts.binaryAlpha && facts.key && !facts.keyClash;
    if (facts.grey && (facts.opaque || keyed)) {
        const int bits = GreyBits(image);
        const int step = 255 / ((1 << bits) - 1);
        TLayout grey = Packed(image, bits, [step](const std::uint8_t* p) { return std::uint8_t(p[0] / step); });
        grey.colorType = 0;
        if (keyed) grey.transparent = {0, std::uint8_t((*facts.key)[0] / step)};
        layouts.push_back(std::move(grey));
    } else if (facts.grey) {
        TLayout greyAlpha = Sampled(image, {0, 3});
        greyAlpha.colorType = 4;
        layouts.push_back(std::move(greyAlpha));
    } else if (facts.opaque || keyed) {
        TLayout rgb = Sampled(image, {0, 1, 2});
        rgb.colorType = 2;
        if (keyed)
            for (std::uint8_t v : *facts.key) rgb.transparent.insert(rgb.transparent.end(), {0, v});
        layouts.push_back(std::move(rgb));
    } else {
        TLayout rgba = Sampled(image, {0, 1, 2, 3});
        rgba.colorType = 6;
        layouts.push_back(std::move(rgba));
    }
    return layouts;
}

int Weight(std::uint8_t v) { return v < 128 ? v : 256 - v; }

// The rows with a filter type byte each: none, or per row the filter whose
// bytes, taken as signed, sum smallest (libpng's choice; the first of
// equals).
std::vector<std::uint8_t> Filtered(const TLayout& layout, int height, bool adaptive) {
    const std::size_t n = layout.rowBytes;
    const int bpp = layout.filterBytes;
    std::vector<std::uint8_t> out((n + 1) * height);
    const std::vector<std::uint8_t> zeros(n, 0);
    std::array<std::vector<std::uint8_t>, 5> trial;
    for (auto& t : trial) t.resize(n);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = &layout.rows[n * y];
        const std::uint8_t* up = y ? &layout.rows[n * (y - 1)] : zeros.data();
        std::uint8_t* dest = &out[(n + 1) * y];
        if (!adaptive) {
            dest[0] = 0;
            std::memcpy(dest + 1, row, n);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0, b = up[i], c = i >= std::size_t(bpp) ? up[i - bpp] : 0;
            const int p = b - c, q = a - c;
            const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            trial[0][i] = row[i];
            trial[1][i] = std::uint8_t(row[i] - a);
            trial[2][i] = std::uint8_t(row[i] - b);
            trial[3][i] = std::uint8_t(row[i] - ((a + b) >> 1));
            trial[4][i] = std::uint8_t(row[i] - paeth);
        }
        int best = 0;
        long bestSum = -1;
        for (int f = 0; f < 5; ++f) {
            long sum = 0;
            for (std::uint8_t v : trial[f]) sum += Weight(v);
            if (bestSum < 0 || sum < bestSum) {
                bestSum = sum;
                best = f;
            }
        }
        dest[0] = std::uint8_t(best);
        std::memcpy(dest + 1, trial[best].data(), n);
    }
    return out;
}

// The rows (`height` of `n` bytes, `bpp` bytes a complete pixel) with a
// filter type byte each, chosen per row as Pillow chooses: of none, up,
// sub and Paeth in that order, the first whose bytes taken as signed sum
// strictly smaller than those before; unfiltered where the samples are
// small (a palette, under 8 bits). Then compressed as Pillow compresses
// them: zlib's default level, its strategy for filtered data (the default
// one for unfiltered rows), its largest hash table.
std::vector<std::uint8_t> QuickData(const std::uint8_t* rows, std::size_t n, std::size_t bpp, int height, bool small) {
    const std::size_t total = (n + 1) * std::size_t(height);
    // Written whole before it is read: no time spent clearing it first.
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    const std::vector<std::uint8_t> zeros(n, 0);
    std::vector<std::uint8_t> trial(n);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = rows + n * y;
        const std::uint8_t* up = y ? rows + n * (y - 1) : zeros.data();
        std::uint8_t* dest = out.get() + (n + 1) * y;
        dest[0] = 0;
        std::memcpy(dest + 1, row, n);
        if (small) continue;
        long sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += Weight(row[i]);
        auto consider = [&](std::uint8_t type, auto&& predict) {
            if (sum == 0) return;
            long s = 0;
            for (std::size_t i = 0; i < n; ++i) {
                trial[i] = std::uint8_t(row[i] - predict(i));
                s += Weight(trial[i]);
            }
            if (s < sum) {
                sum = s;
                dest[0] = type;
                std::memcpy(dest + 1, trial.data(), n);
            }
        };
        consider(2, [&](std::size_t i) { return int(up[i]); });
        consider(1, [&](std::size_t i) { return i >= bpp ? int(row[i - bpp]) : 0; });
        consider(4, [&](std::size_t i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        });
    }
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15, 9, small ? Z_DEFAULT_STRATEGY : Z_FILTERED) != Z_OK) throw std::bad_alloc();
    const uLong bound = deflateBound(&z, uLong(total));
    const auto data = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    z.next_in = out.get();
    z.avail_in = uInt(total);
    z.next_out = data.get();
    z.avail_out = uInt(bound);
    const int status = deflate(&z, Z_FINISH);
    const std::size_t made = z.total_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("Cannot compress PNG picture");
    return std::vector<std::uint8_t>(data.get(), data.get() + made);
}

// The data compressed with these settings, or nothing once it grows past
// `limit` bytes.
std::optional<std::vector<std::uint8_t>> Deflated(const std::vector<std::uint8_t>& data, int level, int strategy,
                                                  std::size_t limit) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) throw std::bad_alloc();
    std::vector<std::uint8_t> out;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    std::uint8_t chunk[4096];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = deflate(&z, Z_FINISH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        if (out.size() > limit) {
            deflateEnd(&z);
            return std::nullopt;
        }
    }
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("Cannot compress PNG picture");
    return out;
}

std::vector<std::uint8_t> PngFile(const RgbaImage& image, const TLayout& layout, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    for (std::uint32_t v : {std::uint32_t(image.width), std::uint32_t(image.height)})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(std::uint8_t(v >> shift));
    header.insert(header.end(), {std::uint8_t(layout.bitDepth), std::uint8_t(layout.colorType), 0, 0, 0});
    AppendPngChunk(file, "IHDR", header);
    if (!layout.palette.empty()) AppendPngChunk(file, "PLTE", layout.palette);
    if (!layout.transparent.empty()) AppendPngChunk(file, "tRNS", layout.transparent);
    AppendPngChunk(file, "IDAT", data);
    AppendPngChunk(file, "IEND", {});
    return file;
}

void CheckPixels(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
        throw std::runtime_error("PNG encoder: pixel buffer does not match the picture size");
}

}  // namespace

void OnBothCores(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::mutex failed;
    std::exception_ptr failure;
    auto work = [&] {
        for (std::size_t i; (i = next++) < count;) {
            try {
                job(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failed);
                if (!failure) failure = std::current_exception();
                next = count;
            }
        }
    };
    std::thread helper(work);
    work();
    helper.join();
    if (failure) std::rethrow_exception(failure);
}

std::vector<std::uint8_t> EncodeQuickPng(const RgbaImage& image, bool rgbaOnly) {
    CheckPixels(image);
    if (rgbaOnly) {
        // The picture's own rows are the file's.
        TLayout rgba;
        return PngFile(image, rgba, QuickData(image.pixels.data(), std::size_t(image.width) * 4, 4, image.height, false));
    }
    // A palette (where 256 colours hold the picture) and the fewest
    // channels that hold it: a palette is not always the smaller (a small
    // photograph's table outweighs its rows).
    std::vector<std::uint8_t> best;
    for (const TLayout& layout : LayoutsOf(image, false)) {
        const bool small = layout.colorType == 3 || layout.bitDepth < 8;
        std::vector<std::uint8_t> file = PngFile(
            image, layout, QuickData(layout.rows.data(), layout.rowBytes, std::size_t(layout.filterBytes), image.height, small));
        if (best.empty() || file.size() < best.size()) best = std::move(file);
    }
    return best;
}

bool StoredAsRgbaAnyway(const RgbaImage& image) {
    CheckPixels(image);
    const TFacts facts = FactsOf(image);
    const bool keyed = !facts.opaque && facts.binaryAlpha && facts.key && !facts.keyClash;
    return facts.colours.empty() && !facts.grey && !facts.opaque && !keyed;
}

std::vector<std::uint8_t> EncodePngImage(const RgbaImage& image, bool rgbaOnly, TPngEffort effort) {
    return effort == TPngEffort::Smallest ? EncodeSmallestPng(image, rgbaOnly) : EncodeQuickPng(image, rgbaOnly);
}

std::vector<std::uint8_t> EncodeSmallestPng(const RgbaImage& image, bool rgbaOnly) {
    CheckPixels(image);
    const std::vector<TLayout> layouts = LayoutsOf(image, rgbaOnly);
    // Each layout's rows unfiltered and filtered; then each of those with
    // each of zlib's strategies. The likelier winner first, so that the
    // others stop early: rows of small samples compress best unfiltered.
    struct TData {
        const TLayout* layout;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<TData> data;
    for (const TLayout& layout : layouts) {
        const bool small = layout.colorType == 3 || layout.bitDepth < 8;
        for (bool adaptive : {!small, small}) data.push_back({&layout, Filtered(layout, image.height, adaptive)});
    }
    const struct {
        int level, strategy;
    } settings[] = {{9, Z_DEFAULT_STRATEGY}, {9, Z_FILTERED}, {9, Z_RLE}, {1, Z_HUFFMAN_ONLY}};
    struct TTrial {
        const TData* data;
        int level, strategy;
        std::optional<std::vector<std::uint8_t>> result;
    };
    // On a large picture, a filtering that loses clearly on a sample of
    // its rows (one band in eight) is not tried in full at zlib's costly
    // settings.
    std::vector<bool> costly(data.size(), true);
    const std::size_t rowBytes = layouts.front().rowBytes + 1;
    if (rowBytes * image.height >= (std::size_t(64) << 10)) {
        std::vector<std::size_t> sampled(data.size());
        const int band = std::max(1, image.height / 64);
        OnBothCores(data.size(), [&](std::size_t i) {
            const TData& d = data[i];
            std::vector<std::uint8_t> sample;
            for (int y = 0; y < image.height; y += 8 * band) {
                const std::size_t from = std::size_t(y) * (d.layout->rowBytes + 1);
                const std::size_t to = std::min(d.bytes.size(), from + band * (d.layout->rowBytes + 1));
                sample.insert(sample.end(), d.bytes.begin() + from, d.bytes.begin() + to);
            }
            sampled[i] = Deflated(sample, 9, Z_DEFAULT_STRATEGY, std::size_t(-1))->size();
        });
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            if (data[i].layout == data[i + 1].layout) {
                if (sampled[i] * 20 < sampled[i + 1] * 19) costly[i + 1] = false;
                else if (sampled[i + 1] * 20 < sampled[i] * 19) costly[i] = false;
            }
    }
    std::vector<TTrial> trials;
    for (std::size_t i = 0; i < data.size(); ++i)
        for (const auto& s : settings)
            if (costly[i] || s.level == 1 || s.strategy == Z_RLE) trials.push_back({&data[i], s.level, s.strategy, {}});
    // Both cores take trials in turn; a trial stops once it is larger than
    // the smallest finished one. The smallest wins, the first of equals:
    // the same bytes whichever finished first.
    // Sizes count the layout's own chunks (PLTE, tRNS) too.
    auto extra = [](const TTrial& trial) {
        const TLayout& layout = *trial.data->layout;
        return (layout.palette.empty() ? 0 : 12 + layout.palette.size()) +
               (layout.transparent.empty() ? 0 : 12 + layout.transparent.size());
    };
    auto size = [&extra](const TTrial& trial) { return trial.result->size() + extra(trial); };
    std::atomic<std::size_t> smallest{std::size_t(-1)};
    OnBothCores(trials.size(), [&](std::size_t i) {
        TTrial& trial = trials[i];
        const std::size_t bound = smallest.load(), more = extra(trial);
        if (bound != std::size_t(-1) && bound < more) return;
        trial.result = Deflated(trial.data->bytes, trial.level, trial.strategy, bound - more);
        if (!trial.result) return;
        for (std::size_t was = smallest.load(); size(trial) < was && !smallest.compare_exchange_weak(was, size(trial));) {
        }
    });
    const TTrial* winner = nullptr;
    for (const TTrial& trial : trials)
        if (trial.result && (!winner || size(trial) < size(*winner))) winner = &trial;
    return PngFile(image, *winner->data->layout, *winner->result);
}

}  // namespace pixvane
