#include "native/FastPaths.h"

#include <link.h>
#include <magick/MagickCore.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "picture/Picture.h"

#include "native/ColorReduction.h"
#include "magick/ConvertCommand.h"
#include "native/AlphaPasses.h"
#include "magick/MagickHandles.h"
#include "native/PreparedRows.h"
#include "native/Resize.h"

namespace pixvane {

namespace {

// Releases on which the native paths were held to the library's own
// results by the equivalence tests.
const char* const CheckedReleases[] = {"6.9.11-60"};

constexpr int PathCount = 3;

struct State {
    std::mutex mutex;
    std::string releaseForTesting;
    std::optional<bool> allowed[PathCount];
};

State& Shared() {
    static State state;
    return state;
}

// The branches made wrong by a test, a bit each; read once per native step.
std::atomic<unsigned long> brokenBranches{0};
thread_local unsigned long takenBranches = 0;

constexpr unsigned long Bit(Branch branch) { return 1ul << static_cast<unsigned>(branch); }

unsigned long BranchesOf(FastPath path) {
    unsigned long bits = 0;
    for (unsigned b = 0; b < static_cast<unsigned>(Branch::Count); ++b)
        if (PathOf(static_cast<Branch>(b)) == path) bits |= 1ul << b;
    return bits;
}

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
    std::vector<unsigned short> rgba;
    rgba.reserve(width * height * 4);
    if (probe == Probe::Cells) {
        // Each channel's value two levels into its cell of 8, as the tree
        // reads it after weighting by opacity: only cells that weighting
        // can reach.
        for (unsigned o = 0; o < 32 && rgba.size() < rgba.capacity(); ++o) {
            const double alpha = (255.0 - 8 * o) / 255.0;
            auto sample = [alpha](unsigned cell) {
                return static_cast<unsigned short>(std::min(65535.0, std::round((cell * 8 + 2) * 257 / alpha)));
            };
            for (unsigned r = 0; r < 32 - o; ++r)
                for (unsigned g = 0; g < 32 - o; ++g)
                    for (unsigned b = 0; b < 32 - o && rgba.size() < rgba.capacity(); ++b)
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
            return {{P::Wide, V::AsIs, Step::Colors, 256},       {P::Tall, V::AsIs, Step::Colors, 16},
                    {P::Wide, V::Opaque, Step::Colors, 256},     {P::Tall, V::Opaque, Step::Colors, 16},
                    {P::Wide, V::Grey, Step::Colors, 16},        {P::Tall, V::GreyOpaque, Step::Colors, 256},
                    {P::Wide, V::Palette, Step::Colors, 256},    {P::Tall, V::Palette, Step::Colors, 16},
                    {P::Cells, V::AsIs, Step::Colors, 256}};
        case FastPath::Resize:
            return {{P::Wide, V::AsIs, Step::Resize, 48, 48},    {P::Tall, V::AsIs, Step::Resize, 140, 140},
                    {P::Wide, V::Opaque, Step::Resize, 13, 11},  {P::Tall, V::Opaque, Step::Resize, 256, 256},
                    {P::Wide, V::GreyOpaque, Step::Resize, 32, 32}, {P::Tall, V::GreyOpaque, Step::Resize, 24, 24},
                    {P::Wide, V::Grey, Step::Resize, 400, 320},  {P::Tall, V::Palette, Step::Resize, 16, 16},
                    {P::Wide, V::AsIs, Step::MaskResize, 48, 48}};
        case FastPath::AlphaPass:
            return {{P::Wide, V::AsIs, Step::Alpha},      {P::Tall, V::Opaque, Step::Alpha},
                    {P::Wide, V::AsIs, Step::Mask},       {P::Tall, V::Grey, Step::Mask},
                    {P::Wide, V::AsIs, Step::MatteSet},   {P::Tall, V::Opaque, Step::MatteSet},
                    {P::Wide, V::AsIs, Step::MatteCleared}, {P::Tall, V::Opaque, Step::MatteCleared}};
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
bool HasApartForm(Step step) { return step == Step::Colors || step == Step::Mask || step == Step::Resize; }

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

// Runs the native path and the library on the probes, case by case, and
// compares; false at the first difference, at a case the native step
// declines, or where the cases left a branch of the path untaken.
bool Agrees(FastPath path) {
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
            ForgetTakenBranches();
            same = !expected.empty() && RunNative(c, probe, native) && matches();
            if (same && HasApartForm(c.step)) {
                std::unique_ptr<TPreparedRows> kept;
                same = RunNativeApart(c, probe, native, kept) && matches();
            }
            covered |= TakenBranches();
            ForgetRegistered(library);
            if (!same) break;
        }
    } catch (const std::exception&) {
        same = false;
    }
    for (const auto& name : made) ForgetRegistered(name);
    return same && (covered & BranchesOf(path)) == BranchesOf(path);
}

// The GNU build identity (hex) of the loaded object that holds `address`
// (of the program itself for nullptr); empty when it has none.
std::string BuildId(const void* address) {
    struct Search {
        const void* address;
        std::string id;
    } search{address, ""};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            bool holds = s->address == nullptr && (!info->dlpi_name || !*info->dlpi_name);
            for (int i = 0; !holds && s->address && i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                const auto start = info->dlpi_addr + ph.p_vaddr;
                const auto at = reinterpret_cast<ElfW(Addr)>(s->address);
                holds = ph.p_type == PT_LOAD && at >= start && at < start + ph.p_memsz;
            }
            if (!holds) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
                const auto* end = p + ph.p_memsz;
                while (p + sizeof(ElfW(Nhdr)) <= end) {
                    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                    const unsigned char* name = p + sizeof(ElfW(Nhdr));
                    const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
                    if (desc + note->n_descsz > end) break;
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                        static const char hex[] = "0123456789abcdef";
                        for (unsigned k = 0; k < note->n_descsz; ++k) {
                            s->id += hex[desc[k] >> 4];
                            s->id += hex[desc[k] & 15];
                        }
                        return 1;
                    }
                    p = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            return 1;
        },
        &search);
    return search.id;
}

// The identities of the loaded library's build and of this program's, as
// "<library> <program>" (16 digits each); empty when either has none.
std::string BuildPair() {
    const std::string library = BuildId(reinterpret_cast<const void*>(&ResizeImage)), program = BuildId(nullptr);
    if (library.empty() || program.empty()) return "";
    return library.substr(0, 16) + " " + program.substr(0, 16);
}

// Where this user's verdicts of the checks are kept, one file per pair of
// the loaded library's and this program's builds: the checks are paid once
// for each, by each user. Empty when either has no build identity.
std::string VerdictFile() {
    const std::string pair = BuildPair();
    if (pair.empty()) return "";
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) cache = std::string(home) + "/.cache";
    else return "";
    ::mkdir(cache.c_str(), 0700);
    ::mkdir((cache + "/pixvane").c_str(), 0700);
    return cache + "/pixvane/fast-paths-" + pair.substr(0, 16) + "-" + pair.substr(17);
}

bool IsVerdictLine(const std::string& line) {
    return line.size() == std::size_t(PathCount) && line.find_first_not_of("01?") == std::string::npos;
}

// The kept verdicts: a character per path, '1' agreed, '0' did not, '?'
// not checked yet.
std::string ReadVerdicts(const std::string& file) {
    std::string verdicts(PathCount, '?');
    if (file.empty()) return verdicts;
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && IsVerdictLine(line)) verdicts = line;
    return verdicts;
}

// The verdicts made when the program was built, in "fast-paths" beside it:
// "<library> <program> <verdicts>", used only by that very program with
// that very library.
std::string BuiltVerdictsFile() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? "" : (program.parent_path() / "fast-paths").string();
}

std::string BuiltVerdicts() {
    std::string verdicts(PathCount, '?');
    const std::string pair = BuildPair(), file = BuiltVerdictsFile();
    if (pair.empty() || file.empty()) return verdicts;
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && line.size() == pair.size() + 1 + PathCount && line.rfind(pair + " ", 0) == 0 &&
        IsVerdictLine(line.substr(pair.size() + 1)))
        verdicts = line.substr(pair.size() + 1);
    return verdicts;
}

// Each new build of the program or of the library adds a file of verdicts
// and leaves the old builds' behind: only the latest ones are kept.
constexpr std::size_t KeptVerdictFiles = 16;

void ForgetOldVerdicts(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("fast-paths-", 0) == 0 && entry.is_regular_file())
            files.emplace_back(entry.last_write_time(), entry.path());
    if (files.size() <= KeptVerdictFiles) return;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::error_code gone;  // another run may have removed it first
    for (std::size_t i = KeptVerdictFiles; i < files.size(); ++i) fs::remove(files[i].second, gone);
}

void KeepVerdicts(const std::string& file, const std::string& verdicts) {
    if (file.empty()) return;
    try {
        const std::string line = verdicts + "\n";
        WriteWholeFile(file, std::vector<std::uint8_t>(line.begin(), line.end()));
        ForgetOldVerdicts(std::filesystem::path(file).parent_path());
    } catch (const std::exception&) {
        // Not kept, or the old ones not forgotten: the next run sees to it.
    }
}

// Whether a path may run on this release of the library at all.
bool PossibleOn(FastPath path, const std::string& release) {
    return IsCheckedLibraryRelease(release) && (path != FastPath::Resize || ResizeFiltersFound());
}

}  // namespace

FastPath PathOf(Branch branch) {
    if (branch <= Branch::ReduceApart) return FastPath::ColorReduction;
    if (branch <= Branch::ResizeRowByRow) return FastPath::Resize;
    return FastPath::AlphaPass;
}

void Took(Branch branch) { takenBranches |= Bit(branch); }
void ForgetTakenBranches() { takenBranches = 0; }
unsigned long TakenBranches() { return takenBranches; }

bool TookBrokenBranch() { return (brokenBranches.load(std::memory_order_relaxed) & takenBranches) != 0; }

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
    const int index = static_cast<int>(path);
    std::optional<bool>& allowed = state.allowed[index];
    if (!allowed) {
        if (!PossibleOn(path, release)) {
            allowed = false;
        } else if (brokenBranches.load() & BranchesOf(path)) {
            allowed = Agrees(path);  // never kept
        } else if (const char built = BuiltVerdicts()[index]; built != '?') {
            allowed = built == '1';
        } else {
            // The release string does not tell a security rebuild of the
            // library apart: the verdict is this very build's.
            const std::string file = VerdictFile();
            std::string verdicts = ReadVerdicts(file);
            if (verdicts[index] == '?') {
                verdicts[index] = Agrees(path) ? '1' : '0';
                KeepVerdicts(file, verdicts);
            }
            allowed = verdicts[index] == '1';
        }
    }
    return *allowed;
#endif
}

std::string FastPathVerdictFile() { return VerdictFile(); }

bool CheckFastPathsBesideProgram() {
    EnsureMagickLibrary();
    const std::string pair = BuildPair(), release = LibraryRelease(), file = BuiltVerdictsFile();
    if (pair.empty() || file.empty()) return false;
    std::string verdicts;
    for (const FastPath path : {FastPath::ColorReduction, FastPath::Resize, FastPath::AlphaPass}) {
#ifdef PIXVANE_NO_FAST_PATHS
        verdicts += '0';
#else
        verdicts += PossibleOn(path, release) && Agrees(path) ? '1' : '0';
#endif
    }
    const std::string line = pair + " " + verdicts + "\n";
    try {
        WriteWholeFile(file, std::vector<std::uint8_t>(line.begin(), line.end()));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void SetLibraryReleaseForTesting(const std::string& release) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.releaseForTesting = release;
    for (auto& allowed : state.allowed) allowed.reset();
}

void BreakBranchForTesting(Branch branch, bool broken) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (broken) brokenBranches |= Bit(branch);
    else brokenBranches &= ~Bit(branch);
    for (auto& allowed : state.allowed) allowed.reset();
}

void BreakFastPathForTesting(FastPath path, bool broken) {
    for (unsigned b = 0; b < static_cast<unsigned>(Branch::Count); ++b)
        if (PathOf(static_cast<Branch>(b)) == path) BreakBranchForTesting(static_cast<Branch>(b), broken);
}

void SpoilForTesting(_Image* image) {
    const TException exception;
    if (PixelPacket* p = GetAuthenticPixels(image, 0, 0, 1, 1, exception.get())) {
        p->red = static_cast<Quantum>(p->red ^ 1);
        SyncAuthenticPixels(image, exception.get());
    }
}

}  // namespace pixvane
