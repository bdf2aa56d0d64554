#include "FastPaths.h"

#include <magick/MagickCore.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "conversion/ColorReduction.h"
#include "conversion/MagickCommand.h"
#include "conversion/Resize.h"

namespace pixvane {

namespace {

// Releases on which the native paths were held to the library's own
// results by the equivalence tests.
const char* const CheckedReleases[] = {"6.9.11-60"};

struct State {
    std::mutex mutex;
    std::string releaseForTesting;
    bool broken[2] = {false, false};
    std::optional<bool> allowed[2];
};

State& Shared() {
    static State state;
    return state;
}

// A small picture with alpha, many colours and soft steps; the same bytes
// in every process.
void RegisterProbe(const std::string& name) {
    constexpr int width = 37, height = 29;
    std::vector<unsigned char> rgba;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {static_cast<unsigned char>(x * 7 + y * 3), static_cast<unsigned char>(x * x + y * 5),
                                     static_cast<unsigned char>(x * y), static_cast<unsigned char>((x + y) % 5 ? 255 - x * 5 : 0)});
    ExceptionInfo* exception = AcquireExceptionInfo();
    if (Image* image = ConstituteImage(width, height, "RGBA", CharPixel, rgba.data(), exception)) {
        SetImageRegistry(ImageRegistryType, name.c_str(), image, exception);
        DestroyImage(image);
    }
    DestroyExceptionInfo(exception);
}

// The registered picture's RGBA samples, 16 bits each; empty when absent.
std::vector<unsigned short> Samples(const std::string& name) {
    ExceptionInfo* exception = AcquireExceptionInfo();
    std::vector<unsigned short> samples;
    if (auto* image = static_cast<Image*>(GetImageRegistry(ImageRegistryType, name.c_str(), exception))) {
        samples.resize(image->columns * image->rows * 4);
        if (ExportImagePixels(image, 0, 0, image->columns, image->rows, "RGBA", ShortPixel, samples.data(), exception) ==
            MagickFalse)
            samples.clear();
        DestroyImage(image);
    }
    DestroyExceptionInfo(exception);
    return samples;
}

// Runs the native path and the library on the probe and compares.
bool Agrees(FastPath path) {
    static std::atomic<unsigned> counter{0};
    const std::string prefix = "pixvane-probe-" + std::to_string(counter++) + "-";
    const std::string probe = prefix + "in", native = prefix + "native", library = prefix + "library";
    RegisterProbe(probe);
    bool same = true;
    try {
        const std::vector<std::vector<std::string>> cases =
            path == FastPath::ColorReduction
                ? std::vector<std::vector<std::string>>{{"-colors", "16", "-dither", DefaultDitherMethod()},
                                                        {"-colors", "256", "-dither", DefaultDitherMethod()}}
                : std::vector<std::vector<std::string>>{{"-resize", "13x11!"}, {"-resize", "48x40!"}};
        for (const auto& options : cases) {
            const bool ran = path == FastPath::ColorReduction
                                 ? ReduceColorsDithered(probe, native, std::stoul(options[1]))
                                 : ResizeExactly(probe, native, std::stoul(options[1]),
                                                 std::stoul(options[1].substr(options[1].find('x') + 1)));
            std::vector<std::string> list{"mpr:" + probe};
            list.insert(list.end(), options.begin(), options.end());
            list.push_back("mpr:" + library);
            RunConvertCommand(list, "probe");
            same = same && ran && Samples(native) == Samples(library) && !Samples(native).empty();
            ForgetRegistered(native);
            ForgetRegistered(library);
        }
    } catch (const std::exception&) {
        same = false;
    }
    ForgetRegistered(probe);
    ForgetRegistered(native);
    ForgetRegistered(library);
    return same;
}

// Whether the check against the library runs. The resize's costs a few
// milliseconds, always. The colour reduction's costs the library half a
// second (it clears a 128 MB colour cache for any picture), so it runs
// where arithmetic may differ from the machines the equivalence tests
// passed on: x86-64 without fused multiply-adds, as its baseline compiles
// the library, gives both the same roundings; elsewhere (aarch64 fuses by
// default) only the check can tell. A deliberately broken path is always
// checked.
bool NeedsCheck(FastPath path, const State& state) {
    if (path == FastPath::Resize || state.broken[static_cast<int>(path)]) return true;
#if defined(__x86_64__) && !defined(__FMA__)
    return false;
#else
    return true;
#endif
}

}  // namespace

bool IsCheckedLibraryRelease(const std::string& release) {
    for (const char* checked : CheckedReleases)
        if (release == checked) return true;
    return false;
}

std::string LibraryRelease() {
    {
        State& state = Shared();
        std::lock_guard lock(state.mutex);
        if (!state.releaseForTesting.empty()) return state.releaseForTesting;
    }
    // "ImageMagick 6.9.11-60 Q16 x86_64 ..."
    const std::string version = GetMagickVersion(nullptr);
    const auto start = version.find(' ') + 1;
    return version.substr(start, version.find(' ', start) - start);
}

bool FastPathAllowed(FastPath path) {
#ifdef PIXVANE_NO_FAST_PATHS
    (void)path;
    return false;
#else
    EnsureMagickLibrary();
    const std::string release = LibraryRelease();
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    std::optional<bool>& allowed = state.allowed[static_cast<int>(path)];
    if (!allowed) {
        allowed = IsCheckedLibraryRelease(release) && (path != FastPath::Resize || ResizeFiltersFound()) &&
                  (!NeedsCheck(path, state) || Agrees(path));
    }
    return *allowed;
#endif
}

void SetLibraryReleaseForTesting(const std::string& release) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.releaseForTesting = release;
    state.allowed[0].reset();
    state.allowed[1].reset();
}

void BreakFastPathForTesting(FastPath path, bool broken) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.broken[static_cast<int>(path)] = broken;
    state.allowed[0].reset();
    state.allowed[1].reset();
}

bool FastPathBrokenForTesting(FastPath path) {
    // Read without the lock: set only while no conversion runs.
    return Shared().broken[static_cast<int>(path)];
}

void SpoilForTesting(_Image* image) {
    ExceptionInfo* exception = AcquireExceptionInfo();
    if (PixelPacket* p = GetAuthenticPixels(image, 0, 0, 1, 1, exception)) {
        p->red = static_cast<Quantum>(p->red ^ 1);
        SyncAuthenticPixels(image, exception);
    }
    DestroyExceptionInfo(exception);
}

}  // namespace pixvane
