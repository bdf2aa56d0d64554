#include "platform/Leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/Files.h"
#include "platform/UserFiles.h"
#include "platform/LeftoverRecords.h"

namespace fs = std::filesystem;

namespace pixvane {

using namespace leftovers;

namespace {

// Where the private folder goes: a disk with room, since the library keeps
// the pixels of large pictures there (a desktop's $XDG_RUNTIME_DIR is a
// small RAM disk).
std::vector<std::string> TemporaryBases() {
    std::vector<std::string> bases;
    for (const char* variable : {"MAGICK_TEMPORARY_PATH", "TMPDIR"})
        if (const char* value = std::getenv(variable); value && *value) bases.push_back(value);
    bases.push_back("/var/tmp");
    bases.push_back("/tmp");
    return bases;
}


// ---- What the signal handler may touch: fixed buffers and atomics only.

constexpr std::size_t MaxPath = 4096;
char removeOnSignal[MaxPath];
char movedOnSignal[MaxPath + 8];
std::atomic<bool> removeArmed{false};  // the buffers hold whole paths

// Staging files outside the private folder, removed by the handler.
constexpr int StagedSlots = 32;
char stagedPaths[StagedSlots][MaxPath];
std::atomic<int> stagedState[StagedSlots];  // 0 free, 1 being filled, 2 armed

std::atomic<int> deferDepth{0};
std::atomic<int> pendingSignal{0};
std::atomic<bool> finishing{false};

// This run's private folder, once made (the sweeps pass it by).
std::mutex ownFolderMutex;
std::string ownFolder;

constexpr int HandledSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};
std::atomic<bool> handlerInstalled[std::size(HandledSignals)];

// A folder's entries as the system lists them.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Removes everything in the open folder `folder`, with system calls alone,
// as a signal handler may (no allocation, no library). Links are removed,
// never followed; folders deeper than a private folder holds are left.
void RemoveEntriesInHandler(int folder, int depth) {
    char buffer[1024];
    // Entries removed while the folder is read may hide others: read it
    // again until a reading removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        ::lseek(folder, 0, SEEK_SET);
        for (long n; (n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0;) {
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (::unlinkat(folder, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (depth >= 8) continue;
                const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) continue;
                RemoveEntriesInHandler(inner, depth + 1);
                ::close(inner);
                removed = ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || removed;
            }
        }
    }
}

void RemoveTreeInHandler(const char* path) {
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    RemoveEntriesInHandler(folder, 0);
    ::close(folder);
    ::rmdir(path);
}

std::atomic<bool> progressLineShown{false};

// Removes what this run made and ends it by the signal.
void Finish(int signal) {
    // Once: a second signal meanwhile (on this thread or another) returns,
    // and the first ends the process.
    if (finishing.exchange(true)) return;
    for (int i = 0; i < StagedSlots; ++i)
        if (stagedState[i].load() == 2) ::unlink(stagedPaths[i]);
    if (removeArmed.load()) {
        // Moved first: the library's threads, still running, can then add
        // nothing to it while it is removed.
        if (::rename(removeOnSignal, movedOnSignal) == 0) std::memcpy(removeOnSignal, movedOnSignal, sizeof removeOnSignal);
        RemoveTreeInHandler(removeOnSignal);
    }
    // Last, once the line's printer has seen the run end (RunEnding).
    if (progressLineShown.load() && ::write(STDERR_FILENO, "\r\033[K", 4) < 0) {
        // A handler has nothing else to do about it.
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void OnSignal(int signal) {
    pendingSignal.store(signal);
    if (deferDepth.load() > 0) return;  // the step in progress ends first
    Finish(signal);
}

// A forked child is not this run: it neither removes the folder nor keeps
// the handlers (a TERM to it must not take the parent's folder).
void ForgetInChild() {
    removeArmed = false;
    for (auto& state : stagedState) state = 0;
    deferDepth = 0;
    pendingSignal = 0;
    for (std::size_t i = 0; i < std::size(HandledSignals); ++i)
        if (handlerInstalled[i]) ::signal(HandledSignals[i], SIG_DFL);
}

// ---- The private folder.

class TPrivateFolder {
public:
    TPrivateFolder() {
        // The signal handler knows the name before the folder exists, so a
        // signal at any moment leaves nothing behind.
        for (const std::string& base : TemporaryBases()) {
            if (::access(base.c_str(), W_OK | X_OK) != 0) continue;
            for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
                const std::string folder = base + "/pixvane-" + std::to_string(getpid()) + "-" + RandomLetters(6);
                const std::string moved = folder + "-gone";
                if (moved.size() >= MaxPath) break;
                removeArmed = false;
                std::memcpy(movedOnSignal, moved.c_str(), moved.size() + 1);
                std::memcpy(removeOnSignal, folder.c_str(), folder.size() + 1);
                removeArmed = true;
                if (::mkdir(folder.c_str(), 0700) == 0) {
                    if (Mark(folder)) path_ = folder + "/";
                    else {
                        fs::remove_all(folder);
                        break;
                    }
                } else if (errno != EEXIST) {
                    break;
                }
            }
            if (!path_.empty()) break;
        }
        if (path_.empty()) removeArmed = false;
        std::lock_guard lock(ownFolderMutex);
        ownFolder = path_;
    }
    ~TPrivateFolder() {
        // Still armed while it goes: a signal in the middle of the removal
        // removes the rest.
        if (!path_.empty()) RemoveFolderQuietly(path_);
        removeArmed = false;
        if (marker_ >= 0) ::close(marker_);
    }
    const std::string& Path() const {
        if (path_.empty()) throw std::runtime_error("Cannot create a private temporary folder");
        return path_;
    }

private:
    // The marker, locked before its text is written: a sweep that finds
    // the text finds the lock taken while this run lives.
    bool Mark(const std::string& folder) {
        marker_ = ::open((folder + "/" + MarkerName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (marker_ < 0) return false;
        if (::flock(marker_, LOCK_EX | LOCK_NB) != 0 ||
            ::write(marker_, MarkerText, sizeof MarkerText - 1) != ssize_t(sizeof MarkerText - 1)) {
            ::close(marker_);
            marker_ = -1;
            return false;
        }
        return true;
    }

    std::string path_;
    int marker_ = -1;
};

// ---- Records of the files a run makes outside its private folder.

// Appends a record to this run's list: one write, so a kill leaves it whole
// or cut short, never another's bytes inside. No private folder, no record.
void Record(const TRecord& record) {
    static std::mutex mutex;
    static int fd = -1;
    std::lock_guard lock(mutex);
    if (fd < 0) {
        try {
            fd = ::open((PrivateFolder() + RecordsName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        } catch (const std::runtime_error&) {
            return;
        }
        if (fd < 0) return;
    }
    const std::string bytes = Encode(record);
    // A record written in part (a full disk) is cut off again: the records
    // after it stay readable.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) && end >= 0 && ::ftruncate(fd, end) != 0) {
        // Nothing more to be done: the next run reads up to the cut.
    }
}

}  // namespace


namespace {

// True when `path` is a file of this user, no link, with that inode.
bool HoldsInode(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
           std::uint64_t(info.st_dev) == device && std::uint64_t(info.st_ino) == inode;
}

struct TClose {
    int fd;
    ~TClose() { if (fd >= 0) ::close(fd); }
};




// Puts back a dead run's old bytes of one file, where the file is still as
// the rewrite left it. False when that cannot be done now (another run
// holds the file), so that its folder stays for later.
bool PutBack(const TRecord& journal, const std::string& folder, int heldTarget) {
    const int copy = ::open((folder + journal.extra).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (copy < 0) return true;  // the rewrite had ended
    TClose closeCopy{copy};
    // The new bytes are recorded with the old: without them (a journal of
    // an older Pixvane) nothing proves the file unchanged since.
    const int newBytes = ::open((folder + journal.extra + NewBytesSuffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (newBytes < 0) return true;
    TClose closeNew{newBytes};
    struct stat held {};
    int target = -1;
    if (heldTarget >= 0 && ::fstat(heldTarget, &held) == 0 && std::uint64_t(held.st_dev) == journal.device &&
        std::uint64_t(held.st_ino) == journal.inode) {
        target = heldTarget;
    }
    TClose closeTarget{-1};
    if (target < 0) {
        target = ::open(journal.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (target < 0) return true;  // the file is gone: nothing to put back
        closeTarget.fd = target;
        struct stat info {};
        if (::fstat(target, &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_dev) != journal.device ||
            std::uint64_t(info.st_ino) != journal.inode)
            return true;  // another file has the name now
        if (::flock(target, LOCK_EX | LOCK_NB) != 0) return false;
    }
    // Never into a file of another owner than the rewritten one's, nor one
    // changed since the rewrite stopped.
    struct stat owner {};
    if (::fstat(target, &owner) != 0 || owner.st_uid != uid_t(journal.group)) return true;
    if (!LeftByTheRewrite(target, copy, newBytes)) return true;
    return CopyWhole(copy, target) == 0;
}

// Puts the bytes kept at `copy` back as the file at `path`: a new file
// beside it, with its mode, renamed over it.
void RestorePrevious(const std::string& copy, const std::string& path) {
    const int in = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return;
    TClose closeIn{in};
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0) return;
    try {
        TStagedFile staged(FolderOf(path), path);
        const int out = staged.TakeDescriptor();
        TClose closeOut{out};
        if (CopyWhole(in, out) != 0 || ::fchmod(out, there.st_mode & 07777) != 0) return;
        if (::rename(staged.Path().c_str(), path.c_str()) == 0) staged.Release();
    } catch (const std::runtime_error&) {
        // Left for the user: the new bytes stay.
    }
}

// Undoes and removes what a dead run's records name. False when something
// must wait (a file that another run holds).
bool SweepRecords(const std::string& folder, int heldTarget) {
    std::string bytes;
    if (const int fd = ::open((folder + RecordsName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() < (64u << 20);) bytes.append(buffer, std::size_t(n));
        ::close(fd);
    }
    const std::vector<TRecord> records = Decode(bytes);
    for (const TRecord& r : records)
        if (r.type == RecordType::Journal && !PutBack(r, folder, heldTarget)) return false;
    std::vector<std::uint32_t> finished;
    std::vector<std::string> staged;
    for (const TRecord& r : records) {
        if (r.type == RecordType::Finished && HoldsInode(r.path, r.device, r.inode)) finished.push_back(r.group);
        if (r.type == RecordType::Staged) staged.push_back(r.path);
    }
    for (const TRecord& r : records) {
        const bool unfinishedSide =
            r.type == RecordType::Side && std::find(finished.begin(), finished.end(), r.group) == finished.end();
        if ((r.type == RecordType::Staged || unfinishedSide) && HoldsInode(r.path, r.device, r.inode))
            ::unlink(r.path.c_str());
        // A name created but never recorded by inode: only if it is still
        // the empty file the run made.
        struct stat info {};
        if (r.type == RecordType::Name && std::find(staged.begin(), staged.end(), r.path) == staged.end() &&
            ::lstat(r.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
            info.st_size == 0 && info.st_nlink == 1)
            ::unlink(r.path.c_str());
    }
    // Files replaced by a group that did not stand get their old bytes
    // back, where they still hold what the dead run put there.
    for (const TRecord& r : records)
        if (r.type == RecordType::Previous && std::find(finished.begin(), finished.end(), r.group) == finished.end() &&
            HoldsInode(r.path, r.device, r.inode))
            RestorePrevious(folder + r.extra, r.path);
    // Files moved aside go back where their export did not stand (its new
    // side files are gone now), and go where it did.
    for (const TRecord& r : records) {
        if (r.type != RecordType::Aside || !HoldsInode(r.path, r.device, r.inode)) continue;
        const bool stood = std::find(finished.begin(), finished.end(), r.group) != finished.end();
        struct stat there {};
        const bool free = ::lstat(r.extra.c_str(), &there) != 0 && errno == ENOENT;
        if (!stood && free) ::rename(r.path.c_str(), r.extra.c_str());
        else if (stood || HoldsInode(r.extra, r.device, r.inode)) ::unlink(r.path.c_str());
    }
    return true;
}

// A dead run's private folder in `base`, proved so by its marker, swept and
// removed; anything else is left as it is.
void SweepIfDead(const std::string& base, const std::string& name, int heldTarget) {
    const std::string folder = base + "/" + name + "/";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat info {};
    const bool mine = ::fstat(dir, &info) == 0 && info.st_uid == ::getuid();
    const int marker = mine ? ::openat(dir, MarkerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    ::close(dir);
    if (marker < 0) return;
    char text[sizeof MarkerText] = {};
    const bool marked = ::fstat(marker, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
                        ::pread(marker, text, sizeof text, 0) == ssize_t(sizeof MarkerText - 1) &&
                        std::memcmp(text, MarkerText, sizeof MarkerText - 1) == 0;
    // The lock is free only when the run that made it has ended.
    if (marked && ::flock(marker, LOCK_EX | LOCK_NB) == 0 && SweepRecords(folder, heldTarget))
        RemoveFolderQuietly(folder);
    ::close(marker);
}

void SweepDeadFolders(int heldTarget) {
    std::vector<std::string> bases = TemporaryBases();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) bases.push_back(runtime);
    std::string own;
    {
        std::lock_guard lock(ownFolderMutex);
        own = ownFolder;
    }
    for (const std::string& base : bases) {
        DIR* listing = ::opendir(base.c_str());
        if (!listing) continue;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (std::strncmp(entry->d_name, "pixvane-", 8) == 0) names.emplace_back(entry->d_name);
        ::closedir(listing);
        for (const std::string& name : names)
            if (base + "/" + name + "/" != own) SweepIfDead(base, name, heldTarget);
    }
}

}  // namespace

const std::string& PrivateFolder() {
    static const TPrivateFolder folder;
    return folder.Path();
}

bool InPrivateFolder(const std::string& path) {
    try {
        return path.rfind(PrivateFolder(), 0) == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string TemporaryFolderFull() {
    const std::string folder = PrivateFolder().substr(0, PrivateFolder().rfind('/', PrivateFolder().size() - 2));
    return "the temporary folder " + folder +
           " is full: Pixvane keeps its work files and ImageMagick the pixels of large pictures there (set TMPDIR "
           "or MAGICK_TEMPORARY_PATH to a folder with more room)";
}

bool PrivateFolderIsFull() {
    struct statvfs space {};
    try {
        if (::statvfs(PrivateFolder().c_str(), &space) != 0) return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    return std::uint64_t(space.f_bavail) * space.f_frsize < (1u << 20);
}

void SetProgressLineShown(bool shown) { progressLineShown = shown; }

bool RunEnding() { return finishing.load(); }

void RemovePrivateFolderOnSignals() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetInChild); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // One signal at a time: a second one waits until the first is handled.
    for (int signal : HandledSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(HandledSignals); ++i) {
        struct sigaction old {};
        if (::sigaction(HandledSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        if (::sigaction(HandledSignals[i], &action, nullptr) == 0) handlerInstalled[i] = true;
    }
}

void RemoveDeadPrivateFolders() { SweepDeadFolders(-1); }

void PutBackInterruptedRewrites(int target) { SweepDeadFolders(target); }

bool TSignalsDeferred::SignalWaiting() { return pendingSignal.load() != 0; }

TSignalsDeferred::TSignalsDeferred() { ++deferDepth; }

TSignalsDeferred::~TSignalsDeferred() {
    if (--deferDepth == 0)
        if (const int signal = pendingSignal.exchange(0)) Finish(signal);
}

TStagedFile::TStagedFile(const std::string& folder, const std::string& shownName)
    : TStagedFile(AT_FDCWD, folder, shownName) {}

TStagedFile::TStagedFile(int folderFd, const std::string& folder, const std::string& shownName) {
    const bool record = !InPrivateFolder(folder + "/");
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string name = ".pixvane-" + std::to_string(getpid()) + "-" + RandomLetters(10);
        path_ = folder + "/" + name;
        if (record) Record({RecordType::Name, 0, 0, 0, path_, {}});
        fd_ = ::openat(folderFd, folderFd == AT_FDCWD ? path_.c_str() : name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0 && errno != EEXIST) throw CannotCreateFile(shownName, errno);
    }
    if (fd_ < 0) throw CannotCreateFile(shownName, EEXIST);
    struct stat info {};
    if (record && ::fstat(fd_, &info) == 0)
        Record({RecordType::Staged, 0, std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), path_, {}});
    if (path_.size() >= MaxPath) return;
    for (int i = 0; i < StagedSlots; ++i) {
        int free = 0;
        if (stagedState[i].compare_exchange_strong(free, 1)) {
            std::memcpy(stagedPaths[i], path_.c_str(), path_.size() + 1);
            stagedState[i] = 2;
            slot_ = i;
            break;
        }
    }
}

TStagedFile::~TStagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (slot_ >= 0) stagedState[slot_] = 0;
    if (fd_ >= 0) ::close(fd_);
}

int TStagedFile::TakeDescriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TStagedFile::Release() {
    // Disarmed only now: a signal before the rename removes the file, one
    // after it finds no such name.
    if (slot_ >= 0) stagedState[slot_] = 0;
    slot_ = -1;
    path_.clear();
}

TSideFiles::TSideFiles() {
    static std::atomic<unsigned> groups{0};
    group_ = groups++;
}

void TSideFiles::Add(const std::string& path, const std::string& staged) {
    struct stat info {};
    if (::stat(staged.c_str(), &info) == 0)
        Record({RecordType::Side, group_, std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), path, {}});
}

void TSideFiles::Replace(const std::string& path, const std::string& staged, const std::vector<std::uint8_t>& old) {
    struct stat info {};
    if (::stat(staged.c_str(), &info) != 0) throw CannotCreateFile(path, errno);
    std::string copy = PrivateFolder() + "previous-XXXXXX";
    const int fd = ::mkstemp(copy.data());
    if (fd < 0) throw CannotCreateFile(path, errno);
    const bool kept = ::write(fd, old.data(), old.size()) == ssize_t(old.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!kept) throw CannotCreateFile(path, error ? error : ENOSPC);
    Record({RecordType::Previous, group_, std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), path,
            fs::path(copy).filename().string()});
}

void TSideFiles::Destination(const std::string& path, const std::string& staged) {
    struct stat info {};
    if (::stat(staged.c_str(), &info) == 0)
        Record({RecordType::Finished, group_, std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), path, {}});
}

void TSideFiles::MoveAside(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw CannotCreateFile(path, errno);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = folder + "/.pixvane-" + std::to_string(getpid()) + "-" + RandomLetters(10);
        Record({RecordType::Aside, group_, std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), aside, path});
        // A new name only (link() never replaces); then the old name goes.
        if (::link(path.c_str(), aside.c_str()) != 0) {
            if (errno == EEXIST) continue;
            throw CannotCreateFile(path, errno);
        }
        aside_.emplace_back(path, aside);
        if (::unlink(path.c_str()) != 0) throw CannotCreateFile(path, errno);
        return;
    }
    throw CannotCreateFile(path, EEXIST);
}

void TSideFiles::Stand() {
    for (const auto& [path, aside] : aside_) ::unlink(aside.c_str());
    aside_.clear();
}

void TSideFiles::PutBack() {
    for (const auto& [path, aside] : aside_) {
        struct stat there {}, moved {};
        const bool same = ::lstat(path.c_str(), &there) == 0 && ::lstat(aside.c_str(), &moved) == 0 &&
                          there.st_dev == moved.st_dev && there.st_ino == moved.st_ino;
        if (same) ::unlink(aside.c_str());  // its old name never went
        else ::rename(aside.c_str(), path.c_str());
    }
    aside_.clear();
}

TRewriteJournal::TRewriteJournal(int target, const std::string& targetPath, int source) : target_(target) {
    std::string pattern;
    try {
        pattern = PrivateFolder() + "rewrite-XXXXXX";
    } catch (const std::runtime_error&) {
        throw int(ENOENT);
    }
    copy_ = ::mkstemp(pattern.data());
    if (copy_ < 0) throw int(errno);
    copyPath_ = pattern;
    newPath_ = copyPath_ + NewBytesSuffix;
    const int newCopy = ::open(newPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int error = newCopy < 0 ? errno : CopyWhole(source, newCopy);
    if (newCopy >= 0) ::close(newCopy);
    if (!error) error = CopyWhole(target, copy_);
    if (error) {
        ::close(copy_);
        copy_ = -1;
        Done();
        throw error;
    }
    struct stat info {};
    ::fstat(target, &info);
    Record({RecordType::Journal, std::uint32_t(info.st_uid), std::uint64_t(info.st_dev), std::uint64_t(info.st_ino),
            targetPath, fs::path(copyPath_).filename().string()});
}

TRewriteJournal::~TRewriteJournal() {
    if (copy_ >= 0) ::close(copy_);
    Done();
}

int TRewriteJournal::PutBack() { return CopyWhole(copy_, target_); }

void TRewriteJournal::Done() {
    for (std::string* path : {&copyPath_, &newPath_}) {
        if (!path->empty()) ::unlink(path->c_str());
        path->clear();
    }
}

}  // namespace pixvane
