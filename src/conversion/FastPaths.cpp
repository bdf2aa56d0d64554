#include "FastPaths.h"

#include <link.h>
#include <magick/MagickCore.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "picture/Picture.h"

#include "conversion/ColorReduction.h"
#include "conversion/ConvertCommand.h"
#include "conversion/AlphaPasses.h"
#include "conversion/MagickHandles.h"
#include "conversion/PreparedRows.h"
#include "conversion/Resize.h"

namespace pixvane {

namespace {

// Releases on which the native paths were held to the library's own
// results by the equivalence tests.
const char* const CheckedReleases[] = {"6.9.11-60"};

constexpr int PathCount = 3;

struct State {
    std::mutex mutex;
    std::string releaseForTesting;
    bool broken[PathCount] = {false, false, false};
    std::optional<bool> allowed[PathCount];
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
    const TException exception;
    if (const TImageRef image{ConstituteImage(width, height, "RGBA", CharPixel, rgba.data(), exception.get())})
        SetImageRegistry(ImageRegistryType, name.c_str(), image.get(), exception.get());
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
void LibraryStep(const std::string& from, const std::vector<std::string>& options, const std::string& to) {
    std::vector<std::string> list{"mpr:" + from};
    list.insert(list.end(), options.begin(), options.end());
    list.push_back("mpr:" + to);
    RunConvertCommand(list, "probe");
}

// Runs the native path and the library on small pictures that take each
// branch the native code has, and compares: a native step that declines a
// picture (leaving it to the library) agrees by definition.
bool Agrees(FastPath path) {
    static std::atomic<unsigned> counter{0};
    const std::string prefix = "pixvane-probe-" + std::to_string(counter++) + "-";
    const std::string native = prefix + "native", library = prefix + "library";
    // The probes: colour with alpha; opaque (as an opaque file reads: no
    // transparency left behind a cleared alpha channel); grey with alpha and
    // opaque; a palette of few colours.
    const std::vector<std::string> opaque{"-background", "white", "-alpha", "remove"};
    auto with = [&opaque](std::vector<std::string> options) {
        options.insert(options.begin(), opaque.begin(), opaque.end());
        return options;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> variants{
        {"opaque", opaque},
        {"grey", {"-colorspace", "Gray"}},
        {"grey-opaque", with({"-colorspace", "Gray"})},
        {"palette", with({"-posterize", "3", "-type", "Palette"})},
    };
    std::vector<std::string> made;
    bool same = true;
    try {
        const std::string base = prefix + "rgba";
        RegisterProbe(base);
        made.push_back(base);
        for (const auto& [name, options] : variants) {
            LibraryStep(base, options, prefix + name);
            made.push_back(prefix + name);
        }
        struct Case {
            std::string variant;
            std::vector<std::string> options;
        };
        const std::string dither = DefaultDitherMethod();
        std::vector<Case> cases;
        if (path == FastPath::ColorReduction)
            cases = {{"rgba", {"-colors", "16", "-dither", dither}},    {"rgba", {"-colors", "256", "-dither", dither}},
                     {"opaque", {"-colors", "256", "-dither", dither}}, {"grey", {"-colors", "16", "-dither", dither}},
                     {"palette", {"-colors", "16", "-dither", dither}}, {"palette", {"-colors", "256", "-dither", dither}}};
        else if (path == FastPath::Resize)
            cases = {{"rgba", {"-resize", "13x11!"}},   {"rgba", {"-resize", "48x40!"}}, {"opaque", {"-resize", "13x11!"}},
                     {"opaque", {"-resize", "48x40!"}}, {"grey", {"-resize", "13x11!"}}, {"grey-opaque", {"-resize", "48x40!"}}};
        else
            cases = {{"rgba", {"-fx", "A"}},
                     {"opaque", {"-fx", "A"}},
                     {"rgba", {"-fx", "A", "-negate", "+matte"}},
                     {"grey", {"-fx", "A", "-negate", "+matte"}},
                     {"rgba", {"-matte"}},
                     {"rgba", {"+matte"}},
                     {"opaque", {"+matte"}}};
        for (const Case& c : cases) {
            const std::string probe = prefix + c.variant;
            // The colours, or the width then the height.
            auto number = [&c](bool height = false) {
                const std::string& value = c.options[1];
                return std::stoul(height ? value.substr(value.find('x') + 1) : value);
            };
            bool libraryRan = false;
            // A native result registered as `native` against the library's.
            auto compare = [&] {
                if (!libraryRan) LibraryStep(probe, c.options, library);
                libraryRan = true;
                const auto mine = Samples(native);
                same = same && !mine.empty() && mine == Samples(library);
                ForgetRegistered(native);
            };
            bool ran = false;
            if (path == FastPath::ColorReduction) {
                ran = ReduceColorsDithered(probe, native, number());
            } else if (path == FastPath::Resize) {
                ran = ResizeExactly(probe, native, number(), number(true));
            } else if (c.options[0] == "-fx") {
                ApplyAlphaFx(probe, native, c.options.size() == 2 ? AlphaFx::Alpha : AlphaFx::MaskOfTransparency);
                ran = true;
            } else {
                ran = SetMatteSharingPixels(probe, native, c.options[0] == "-matte");
            }
            if (ran) compare();
            // The same step as it runs for pictures too large for a copy
            // beside them: kept apart from the library's cache, and the
            // resize reading its picture a row at a time.
            TOpenRows apart;
            if (path == FastPath::ColorReduction)
                apart = ReduceColorsDitheredApart(probe, number());
            else if (path == FastPath::AlphaPass && c.options.size() == 4)
                apart = MaskOfTransparencyApart(probe);
            if (apart) {
                const std::unique_ptr<TPreparedRows> rows = apart();
                if (rows && RegisterRows(*rows, native))
                    compare();
                else
                    same = false;
            }
            if (path == FastPath::Resize) {
                const std::unique_ptr<TPreparedRows> rows = RowsOfPicture(probe, true);
                if (rows && ResizeExactly(*rows, native, number(), number(true))) compare();
            }
            ForgetRegistered(library);
        }
    } catch (const std::exception&) {
        same = false;
    }
    for (const auto& name : made) ForgetRegistered(name);
    return same;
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

// Where the verdicts of the checks are kept, one file per pair of the
// loaded library's and this program's builds: the checks are paid once for
// each, by each user. Empty when either has no build identity.
std::string VerdictFile() {
    const std::string library = BuildId(reinterpret_cast<const void*>(&ResizeImage)), program = BuildId(nullptr);
    if (library.empty() || program.empty()) return "";
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) cache = std::string(home) + "/.cache";
    else return "";
    ::mkdir(cache.c_str(), 0700);
    ::mkdir((cache + "/pixvane").c_str(), 0700);
    return cache + "/pixvane/fast-paths-" + library.substr(0, 16) + "-" + program.substr(0, 16);
}

// The kept verdicts: a character per path, '1' agreed, '0' did not, '?'
// not checked yet.
std::string ReadVerdicts(const std::string& file) {
    std::string verdicts(PathCount, '?');
    if (file.empty()) return verdicts;
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && line.size() == std::size_t(PathCount) &&
        line.find_first_not_of("01?") == std::string::npos)
        verdicts = line;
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
    const int index = static_cast<int>(path);
    std::optional<bool>& allowed = state.allowed[index];
    if (!allowed) {
        if (!IsCheckedLibraryRelease(release) || (path == FastPath::Resize && !ResizeFiltersFound())) {
            allowed = false;
        } else if (state.broken[index]) {
            allowed = Agrees(path);  // never kept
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

void SetLibraryReleaseForTesting(const std::string& release) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.releaseForTesting = release;
    for (auto& allowed : state.allowed) allowed.reset();
}

void BreakFastPathForTesting(FastPath path, bool broken) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.broken[static_cast<int>(path)] = broken;
    for (auto& allowed : state.allowed) allowed.reset();
}

bool FastPathBrokenForTesting(FastPath path) {
    // Read without the lock: set only while no conversion runs.
    return Shared().broken[static_cast<int>(path)];
}

void SpoilForTesting(_Image* image) {
    const TException exception;
    if (PixelPacket* p = GetAuthenticPixels(image, 0, 0, 1, 1, exception.get())) {
        p->red = static_cast<Quantum>(p->red ^ 1);
        SyncAuthenticPixels(image, exception.get());
    }
}

}  // namespace pixvane
