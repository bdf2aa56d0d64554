#include "platform/Files.h"
#include "native/FastPaths.h"
#include "platform/Process.h"
#include "platform/UserFolders.h"

#include "core/Progress.h"

#include "magick/MagickApi.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "picture/Picture.h"

#include "magick/MagickLibrary.h"
#include "platform/BuildId.h"
#include "native/FastPathProbes.h"
#include "native/Resize.h"

namespace pixvane {

namespace {

constexpr int PathCount = 4;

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

// The identities of the loaded library's build and of this program's, as
// "<library> <program>" (16 digits each); empty when either has none.
const std::string& BuildPair() {
    static const std::string pair = [] {
        const std::string library = BuildId(reinterpret_cast<const void*>(&ResizeImage)), program = BuildId(nullptr);
        if (library.empty() || program.empty()) return std::string();
        return library.substr(0, 16) + " " + program.substr(0, 16);
    }();
    return pair;
}

// Where this user's verdicts of the checks are kept, one file per pair of
// the loaded library's and this program's builds: the checks are paid once
// for each, by each user. Empty when either has no build identity.
std::string VerdictFile() {
    const std::string pair = BuildPair();
    if (pair.empty()) return "";
    const std::string cache = UserCacheFolder();
    if (cache.empty()) return "";
    return cache + "/fast-paths-" + pair.substr(0, 16) + "-" + pair.substr(17);
}

bool IsVerdictLine(const std::string& line) {
    return line.size() == std::size_t(PathCount) && line.find_first_not_of("01?") == std::string::npos;
}

// The kept verdicts: a character per path, '1' agreed, '0' did not, '?'
// not checked yet.
std::string ReadVerdicts(const std::string& file) {
    std::string verdicts(PathCount, '?');
    if (file.empty()) return verdicts;
    std::ifstream in(PathOf(file));
    std::string line;
    if (std::getline(in, line) && IsVerdictLine(line)) verdicts = line;
    return verdicts;
}

// The verdicts made when the program was built, in "<program>.fast-paths"
// beside it: "<library> <program> <verdicts>", used only by that very
// program with that very library.
std::string BuiltVerdictsFile() {
    const std::string program = ProgramFile();
    return program.empty() ? "" : program + ".fast-paths";
}

std::string BuiltVerdicts() {
    std::string verdicts(PathCount, '?');
    const std::string pair = BuildPair(), file = BuiltVerdictsFile();
    if (pair.empty() || file.empty()) return verdicts;
    std::ifstream in(PathOf(file));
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
        if (NameOf(entry.path().filename()).rfind("fast-paths-", 0) == 0 && entry.is_regular_file())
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
        ForgetOldVerdicts(PathOf(file).parent_path());
    } catch (const std::exception&) {
        // Not kept, or the old ones not forgotten: the next run sees to it.
    }
}

// Whether a path may run on this release of the library at all.
bool PossibleOn(FastPath path, const std::string& release) {
    return FollowedLibraryRelease(release) && BranchBits(path) != 0 &&
           (path != FastPath::Resize || ResizeFiltersFound());
}

}  // namespace

FastPath PathOf(Branch branch) {
    if (branch <= Branch::ReduceApart) return FastPath::ColorReduction;
    if (branch <= Branch::ResizeRowByRow) return FastPath::Resize;
    if (branch <= Branch::MatteCleared) return FastPath::AlphaPass;
    return FastPath::RgbaWorkFile;
}

unsigned long BranchBits(FastPath path) {
    unsigned long bits = 0;
    for (unsigned b = 0; b < static_cast<unsigned>(Branch::Count); ++b)
        if (PathOf(static_cast<Branch>(b)) == path) bits |= 1ul << b;
    return bits & NativeBranchBits();
}

void Took(Branch branch) { takenBranches |= Bit(branch); }
void ForgetTakenBranches() { takenBranches = 0; }
unsigned long TakenBranches() { return takenBranches; }

bool TookBrokenBranch() { return (brokenBranches.load(std::memory_order_relaxed) & takenBranches) != 0; }

bool FollowedLibraryRelease(const std::string& release) {
    return release.rfind(magick::Major == 7 ? "7.1." : "6.9.", 0) == 0;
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
    EnsureMagickLibrary();
    const std::string release = LibraryRelease();
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    const int index = static_cast<int>(path);
    std::optional<bool>& allowed = state.allowed[index];
    if (!allowed) {
        if (!PossibleOn(path, release)) {
            allowed = false;
        } else if (brokenBranches.load() & BranchBits(path)) {
            const TUnstoppable whole;
            allowed = NativePathAgrees(path);  // never kept
        } else if (const char built = BuiltVerdicts()[index]; built != '?') {
            allowed = built == '1';
        } else {
            // The release string does not tell a security rebuild of the
            // library apart: the verdict is this very build's.
            const std::string file = VerdictFile();
            std::string verdicts = ReadVerdicts(file);
            if (verdicts[index] == '?') {
                // Run whole: a stop asked for meanwhile must not count as a
                // disagreement.
                const TUnstoppable whole;
                verdicts[index] = NativePathAgrees(path) ? '1' : '0';
                KeepVerdicts(file, verdicts);
            }
            allowed = verdicts[index] == '1';
        }
    }
    return *allowed;
}

std::string FastPathVerdictFile() { return VerdictFile(); }

bool CheckFastPathsBesideProgram() {
    EnsureMagickLibrary();
    const std::string pair = BuildPair(), release = LibraryRelease(), file = BuiltVerdictsFile();
    if (pair.empty() || file.empty()) return false;
    std::string verdicts;
    const TUnstoppable whole;
    for (const FastPath path : {FastPath::ColorReduction, FastPath::Resize, FastPath::AlphaPass, FastPath::RgbaWorkFile}) {
        verdicts += PossibleOn(path, release) && NativePathAgrees(path) ? '1' : '0';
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
    magick::FlipFirstRedBit(image, exception.get());
}

}  // namespace pixvane
