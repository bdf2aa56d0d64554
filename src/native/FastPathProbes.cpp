#include "native/FastPathProbes.h"

#include "magick/MagickApi.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "magick/ConvertCommand.h"
#include "magick/MagickHandles.h"
#include "magick/MagickLibrary.h"
#include "magick/RgbaWorkFile.h"
#include "platform/Leftovers.h"
#include "picture/Picture.h"
#include "picture/PngImage.h"
#include "native/AlphaPasses.h"
#include "native/ColorReduction.h"
#include "native/PreparedRows.h"
#include "native/Resize.h"

namespace pixvane {

namespace {

// The probe pictures, the same samples in every process. Both "wide" and
// "tall" are larger than 65536 pixels and than a strip of 128 columns;
// "wide" is landscape (a square resize takes the vertical pass first) with
// 8-bit samples, "tall" portrait (the horizontal pass first) with 16-bit
// ones; both have soft steps and fully transparent pixels. "cells" puts
// its pixels in ever other cells of the colour tree, opaque ones first: a
// 256-colour tree of them (colours weighted by opacity, in five levels)
// outgrows the library's limit while it is built and is cut a level.
enum class Probe { Wide, Tall, Cells };

std::vector<unsigned short> ProbeSamples(Probe probe, std::size_t width, std::size_t height) {
    const std::size_t samples = width * height * 4;
    std::vector<unsigned short> rgba;
    rgba.reserve(samples);
    if (probe == Probe::Cells) {
        // Each channel's value two levels into its cell of 8, as the tree
        // reads it after weighting by opacity: only cells that weighting
        // can reach.
        for (unsigned o = 0; o < 32 && rgba.size() < samples; ++o) {
            const double alpha = (255.0 - 8 * o) / 255.0;
            auto sample = [alpha](unsigned cell) {
                return static_cast<unsigned short>(std::min(65535.0, std::round((cell * 8 + 2) * 257 / alpha)));
            };
            for (unsigned r = 0; r < 32 - o; ++r)
                for (unsigned g = 0; g < 32 - o; ++g)
                    for (unsigned b = 0; b < 32 - o && rgba.size() < samples; ++b)
                        rgba.insert(rgba.end(), {sample(r), sample(g), sample(b), static_cast<unsigned short>(65535 - o * 8 * 257)});
        }
        return rgba;
    }
    std::uint32_t noise = 12345;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const unsigned values[4] = {unsigned(x * 7 + y * 3) & 255, unsigned(x * x + y * 5) & 255,
                                        unsigned(x * y) & 255, (x + y) % 5 ? 255 - unsigned(x * 5 % 256) : 0};
            for (const unsigned v : values) {
                noise = noise * 1103515245u + 12345u;
                rgba.push_back(static_cast<unsigned short>(probe == Probe::Wide ? v * 257 : v * 256 + (noise >> 24)));
            }
        }
    return rgba;
}

void RegisterProbe(Probe probe, const std::string& name) {
    const std::size_t width = probe == Probe::Wide ? 300 : probe == Probe::Tall ? 150 : 512;
    const std::size_t height = probe == Probe::Wide ? 230 : probe == Probe::Tall ? 460 : 490;
    const std::vector<unsigned short> rgba = ProbeSamples(probe, width, height);
    const TException exception;
    if (const TImageRef image{ConstituteImage(width, height, "RGBA", ShortPixel, rgba.data(), exception.get())}) {
        if (probe == Probe::Wide) image->depth = 8;
        SetImageRegistry(ImageRegistryType, name.c_str(), image.get(), exception.get());
    }
}

// The registered picture's RGBA samples, 16 bits each; empty when absent.
std::vector<unsigned short> Samples(const std::string& name) {
    const TException exception;
    std::vector<unsigned short> samples;
    if (const TImageRef image = RegisteredImage(name, exception)) {
        samples.resize(image->columns * image->rows * 4);
        if (ExportImagePixels(image.get(), 0, 0, image->columns, image->rows, "RGBA", ShortPixel, samples.data(),
                              exception.get()) == MagickFalse)
            samples.clear();
    }
    return samples;
}

// Runs the library's own options on a registered picture into another.
void LibraryStep(const std::string& from, const TArgumentList& options, const std::string& to) {
    TArgumentList list{"mpr:" + from};
    list.insert(list.end(), options.begin(), options.end());
    list.push_back("mpr:" + to);
    RunConvertCommand(list, "probe");
}

// What a probe picture is made into before a step: as it is, opaque (as an
// opaque file reads: no transparency left behind a cleared alpha channel),
// grey with alpha or opaque, or a palette of few colours.
enum class Variant { AsIs, Opaque, Grey, GreyOpaque, Palette };

TArgumentList VariantOptions(Variant variant) {
    const TArgumentList opaque{"-background", "white", "-alpha", "remove"};
    TArgumentList options = variant == Variant::Opaque || variant == Variant::GreyOpaque || variant == Variant::Palette
                                ? opaque
                                : TArgumentList{};
    if (variant == Variant::Opaque || variant == Variant::GreyOpaque) options.insert(options.end(), {"-alpha", "off"});
    if (variant == Variant::Grey || variant == Variant::GreyOpaque) options.insert(options.end(), {"-colorspace", "Gray"});
    if (variant == Variant::Palette) options.insert(options.end(), {"-posterize", "3", "-type", "Palette"});
    return options;
}

// One step of a native path on one probe: a reduction to `a` colours, a
// resize to a x b, an alpha pass, alpha set or cleared, or the mask's rows
// made as they are read and resized (grey rows).
enum class Step { Colors, Resize, Alpha, Mask, MatteSet, MatteCleared, MaskResize };

struct Case {
    Probe probe;
    Variant variant;
    Step step;
    std::size_t a = 0, b = 0;
};

TArgumentList StepOptions(const Case& c) {
    switch (c.step) {
        case Step::Colors: return {"-colors", std::to_string(c.a), "-dither", DefaultDitherMethod()};
        case Step::Resize: return {"-resize", std::to_string(c.a) + "x" + std::to_string(c.b) + "!"};
        case Step::Alpha: return {"-fx", "A"};
        case Step::Mask: return {"-fx", "A", "-negate", "+matte"};
        case Step::MatteSet: return {"-matte"};
        case Step::MatteCleared: return {"+matte"};
        case Step::MaskResize:
            return {"-fx", "A", "-negate", "+matte", "-resize", std::to_string(c.a) + "x" + std::to_string(c.b) + "!"};
    }
    return {};
}

// The cases of each path: between them they take every branch the native
// code has (the check requires it).
std::vector<Case> CasesOf(FastPath path) {
    using P = Probe;
    using V = Variant;
    switch (path) {
        case FastPath::ColorReduction:
            // Version 7's reduction is followed for colour pictures alone.
            if (magick::Major == 7)
                return {{P::Wide, V::AsIs, Step::Colors, 256},   {P::Tall, V::AsIs, Step::Colors, 16},
                        {P::Wide, V::Opaque, Step::Colors, 256}, {P::Tall, V::Opaque, Step::Colors, 16},
                        {P::Cells, V::AsIs, Step::Colors, 256}};
            return {{P::Wide, V::AsIs, Step::Colors, 256},       {P::Tall, V::AsIs, Step::Colors, 16},
                    {P::Wide, V::Opaque, Step::Colors, 256},     {P::Tall, V::Opaque, Step::Colors, 16},
                    {P::Wide, V::Grey, Step::Colors, 16},        {P::Tall, V::GreyOpaque, Step::Colors, 256},
                    {P::Wide, V::Palette, Step::Colors, 256},    {P::Tall, V::Palette, Step::Colors, 16},
                    {P::Cells, V::AsIs, Step::Colors, 256}};
        case FastPath::Resize:
            // Version 7's resize is followed for colour pictures alone.
            if (magick::Major == 7)
                return {{P::Wide, V::AsIs, Step::Resize, 48, 48},   {P::Tall, V::AsIs, Step::Resize, 140, 140},
                        {P::Wide, V::Opaque, Step::Resize, 13, 11}, {P::Tall, V::Opaque, Step::Resize, 256, 256},
                        {P::Wide, V::Opaque, Step::Resize, 400, 320}, {P::Tall, V::Palette, Step::Resize, 16, 16}};
            return {{P::Wide, V::AsIs, Step::Resize, 48, 48},    {P::Tall, V::AsIs, Step::Resize, 140, 140},
                    {P::Wide, V::Opaque, Step::Resize, 13, 11},  {P::Tall, V::Opaque, Step::Resize, 256, 256},
                    {P::Wide, V::GreyOpaque, Step::Resize, 32, 32}, {P::Tall, V::GreyOpaque, Step::Resize, 24, 24},
                    {P::Wide, V::Grey, Step::Resize, 400, 320},  {P::Tall, V::Palette, Step::Resize, 16, 16},
                    {P::Wide, V::AsIs, Step::MaskResize, 48, 48}};
        case FastPath::AlphaPass:
            // Version 7's alpha passes are its fx alone.
            if (magick::Major == 7)
                return {{P::Wide, V::AsIs, Step::Alpha}, {P::Tall, V::Opaque, Step::Alpha},
                        {P::Wide, V::AsIs, Step::Mask},  {P::Tall, V::Grey, Step::Mask},
                        {P::Wide, V::Opaque, Step::Mask}, {P::Tall, V::Palette, Step::Mask}};
            return {{P::Wide, V::AsIs, Step::Alpha},      {P::Tall, V::Opaque, Step::Alpha},
                    {P::Wide, V::AsIs, Step::Mask},       {P::Tall, V::Grey, Step::Mask},
                    {P::Wide, V::AsIs, Step::MatteSet},   {P::Tall, V::Opaque, Step::MatteSet},
                    {P::Wide, V::AsIs, Step::MatteCleared}, {P::Tall, V::Opaque, Step::MatteCleared}};
        case FastPath::RgbaWorkFile: return {};  // files, not steps: RgbaWorkFileAgrees
    }
    return {};
}

// Runs the native step of a case on the registered picture `probe` into
// `native`; false where it declined the picture.
bool RunNative(const Case& c, const std::string& probe, const std::string& native) {
    switch (c.step) {
        case Step::Colors: return ReduceColorsDithered(probe, native, c.a);
        case Step::Resize: return ResizeExactly(probe, native, c.a, c.b);
        case Step::Alpha: ApplyAlphaFx(probe, native, AlphaFx::Alpha); return true;
        case Step::Mask: ApplyAlphaFx(probe, native, AlphaFx::MaskOfTransparency); return true;
        case Step::MatteSet: return SetMatteSharingPixels(probe, native, true);
        case Step::MatteCleared: return SetMatteSharingPixels(probe, native, false);
        case Step::MaskResize: {
            const TOpenRows open = MaskOfTransparencyApart(probe);
            const std::unique_ptr<TPreparedRows> rows = open ? open() : nullptr;
            return rows && ResizeExactly(*rows, native, c.a, c.b);
        }
    }
    return false;
}

// The same step as it runs for pictures too large for a copy beside them:
// kept apart from the library's cache, or the resize reading its picture a
// row at a time; false where it declined. The rows stay in `kept` while
// the result is read.
bool HasApartForm(Step step) {
    return magick::Major == 6 && (step == Step::Colors || step == Step::Mask || step == Step::Resize);
}

bool RunNativeApart(const Case& c, const std::string& probe, const std::string& native,
                    std::unique_ptr<TPreparedRows>& kept) {
    if (c.step == Step::Resize) {
        kept = RowsOfPicture(probe, true);
        return kept && ResizeExactly(*kept, native, c.a, c.b);
    }
    const TOpenRows apart = c.step == Step::Colors ? ReduceColorsDitheredApart(probe, c.a) : MaskOfTransparencyApart(probe);
    kept = apart ? apart() : nullptr;
    return kept && RegisterRows(*kept, native);
}

// The RGBA work file's probes: 8-bit RGBA pictures as PNG files, with the
// chunks that pictures from editors and from the library carry.
enum class RgbaProbe { Soft, Noise, Edge257, Edge256, Grey };

std::vector<std::uint8_t> RgbaProbePixels(RgbaProbe probe, int side) {
    std::vector<std::uint8_t> rgba;
    std::uint32_t noise = 2463534242u;
    auto next = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return noise;
    };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int i = y * side + x;
            std::uint8_t r = 0, g = 0, b = 0, a = 0;
            switch (probe) {
                case RgbaProbe::Soft: {
                    // A disc with a soft edge over nothing: few opaque colours,
                    // many translucent ones (the count's slowest case).
                    const double d = std::hypot(x - side / 2.0, y - side / 2.0);
                    a = static_cast<std::uint8_t>(std::clamp((side * 0.45 - d) * 24, 0.0, 255.0));
                    r = static_cast<std::uint8_t>(x * 3), g = 90, b = 220;
                    break;
                }
                case RgbaProbe::Noise: {
                    const std::uint32_t v = next();
                    r = v & 255, g = v >> 8 & 255, b = v >> 16 & 255;
                    a = i % 3 == 0 ? 255 : i % 3 == 1 ? 0 : v >> 24;
                    break;
                }
                // 1 transparent colour and 256 (or 255) translucent ones.
                case RgbaProbe::Edge257:
                case RgbaProbe::Edge256: {
                    const int colours = probe == RgbaProbe::Edge257 ? 256 : 255;
                    if (i % 2 == 0) r = static_cast<std::uint8_t>(i / 2 % colours), a = 128;
                    break;
                }
                case RgbaProbe::Grey:
                    r = g = b = static_cast<std::uint8_t>(x * 5 + y);
                    a = static_cast<std::uint8_t>(y * 4 + 1);
                    break;
            }
            rgba.insert(rgba.end(), {r, g, b, a});
        }
    return rgba;
}

// The PNG file of a probe with gAMA, cHRM, bKGD, pHYs, tIME and tEXt
// chunks after its header.
std::vector<std::uint8_t> RgbaProbeFile(RgbaProbe probe) {
    constexpr int Side = 64;
    std::vector<std::uint8_t> png = EncodePng({Side, Side, 6, 8, RgbaProbePixels(probe, Side), {}, {}});
    std::vector<std::uint8_t> chunks;
    auto chunk = [&chunks](const char* type, const std::vector<std::uint8_t>& data) { AppendPngChunk(chunks, type, data); };
    chunk("gAMA", {0, 0, 0xb1, 0x8f});
    chunk("cHRM", {0, 0, 0x7a, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xfa, 0, 0, 0, 0x80, 0xe8,
                   0, 0, 0x75, 0x30, 0, 0, 0xea, 0x60, 0, 0, 0x3a, 0x98, 0, 0, 0x17, 0x70});
    chunk("bKGD", {0, 255, 0, 255, 0, 255});
    chunk("pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1});
    chunk("tIME", {0x07, 0xea, 12, 17, 12, 0, 0});
    chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'p', 'r', 'o', 'b', 'e'});
    png.insert(png.begin() + 33, chunks.begin(), chunks.end());  // after the signature and IHDR
    return png;
}

// The work file written by the writer's own count and told RGBA, packed and
// unpacked, compared byte for byte on pictures whose count ends in RGBA;
// where it ends otherwise (exactly 256 colours, grey), the pictures are not
// taken for RGBA ones and the writer indeed chose another layout.
bool RgbaWorkFileAgrees() {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    const std::string folder = PrivateFolder() + "rgba-probe-" + std::to_string(counter++) + "/";
    fs::create_directories(folder);
    bool same = true, told = false;
    try {
        for (const RgbaProbe probe : {RgbaProbe::Soft, RgbaProbe::Noise, RgbaProbe::Edge257, RgbaProbe::Edge256,
                                      RgbaProbe::Grey}) {
            const std::string input = folder + "probe.png", counted = folder + "counted.png", rgba = folder + "rgba.png";
            WriteWholeFile(input, RgbaProbeFile(probe));
            const bool many = probe != RgbaProbe::Edge256 && probe != RgbaProbe::Grey;
            same = WriterKeepsRgba(input) == many;
            for (const bool uncompressed : {false, true}) {
                if (!same) break;
                TCommandSettings settings{true, uncompressed};
                RunConvertCommand({input, counted}, "probe", settings);
                const std::vector<std::uint8_t> expected = ReadWholeFile(counted);
                if (!many) {
                    same = expected.size() > 25 && expected[25] != 6;
                    continue;
                }
                settings.rgba = true;
                RunConvertCommand({input, rgba}, "probe", settings);
                Took(Branch::WorkFileRgba);
                std::vector<std::uint8_t> mine = ReadWholeFile(rgba);
                if (TookBrokenBranch() && mine.size() > 25) mine[25] = 2;
                told = true;
                same = mine == expected;
            }
            if (!same) break;
        }
    } catch (const std::exception&) {
        same = false;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ForgetTakenBranches();
    return same && told;
}

// Runs the native path and the library on the probes, case by case, and
// compares; false at the first difference, at a case the native step
// declines, or where the cases left a branch of the path untaken.
}  // namespace

bool NativePathAgrees(FastPath path) {
    if (path == FastPath::RgbaWorkFile) return RgbaWorkFileAgrees();
    static std::atomic<unsigned> counter{0};
    const std::string prefix = "pixvane-probe-" + std::to_string(counter++) + "-";
    const std::string native = prefix + "native", library = prefix + "library";
    std::vector<std::string> made;
    auto picture = [&](Probe probe, Variant variant) {
        const std::string base = prefix + std::to_string(int(probe));
        const std::string name = base + "-" + std::to_string(int(variant));
        if (std::find(made.begin(), made.end(), name) != made.end()) return name;
        if (std::find(made.begin(), made.end(), base) == made.end()) {
            RegisterProbe(probe, base);
            made.push_back(base);
        }
        if (variant != Variant::AsIs) {
            LibraryStep(base, VariantOptions(variant), name);
            made.push_back(name);
        }
        return variant == Variant::AsIs ? base : name;
    };
    unsigned long covered = 0;
    bool same = true;
    try {
        for (const Case& c : CasesOf(path)) {
            const std::string probe = picture(c.probe, c.variant);
            LibraryStep(probe, StepOptions(c), library);
            const auto expected = Samples(library);
            auto matches = [&] {
                const auto mine = Samples(native);
                ForgetRegistered(native);
                return !mine.empty() && mine == expected;
            };
            same = !expected.empty() && RunNative(c, probe, native);
            covered |= TakenBranches();
            same = same && matches();
            if (same && HasApartForm(c.step)) {
                std::unique_ptr<TPreparedRows> kept;
                same = RunNativeApart(c, probe, native, kept);
                covered |= TakenBranches();
                same = same && matches();
            }
            ForgetRegistered(library);
            if (!same) break;
        }
    } catch (const std::exception&) {
        same = false;
    }
    for (const auto& name : made) ForgetRegistered(name);
    ForgetTakenBranches();
    return same && (covered & BranchBits(path)) == BranchBits(path);
}

}  // namespace pixvane
