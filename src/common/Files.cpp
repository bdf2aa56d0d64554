#include "Files.h"
#include "ShownNames.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pixvane {

std::runtime_error CannotCreateFile(const std::string& fileName, int error) {
    return std::runtime_error("Cannot create file \"" + ShownName(fileName) + "\". " + std::strerror(error));
}

namespace {

// ".pixvane-<pid>-": every temporary name of the program starts so, which
// tells which process left it.
std::string TemporaryPrefix() { return ".pixvane-" + std::to_string(getpid()) + "-"; }

std::string FolderOf(const std::string& fileName) {
    const fs::path parent = fs::path(fileName).parent_path();
    return parent.empty() ? "." : parent.string();
}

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

// The folders the signal handler removes: fixed buffers, since it may do
// nothing but system calls.
constexpr std::size_t MaxFolderPath = 4096;
char removeOnSignal[MaxFolderPath];
char movedOnSignal[MaxFolderPath + 8];
std::atomic<bool> removeArmed{false};  // the buffers hold whole paths

// A child for an exec, made without the C library's fork handlers: those
// take the allocator's and streams' locks, which the code the signal
// interrupted may hold, and would wait for ever.
pid_t ForkInHandler() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::_Fork();
#else
    return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

void RemoveAndReraise(int signal) {
    if (removeArmed.load()) {
        // Moved first: the library's threads, still running, can then add
        // nothing to it while it is removed.
        if (::rename(removeOnSignal, movedOnSignal) == 0) std::memcpy(removeOnSignal, movedOnSignal, sizeof removeOnSignal);
        // A bare fork and exec are safe in a handler; a library's cleanup
        // is not.
        const pid_t child = ForkInHandler();
        if (child == 0) {
            char rm[] = "rm", options[] = "-rf", end[] = "--";
            char* const argv[] = {rm, options, end, removeOnSignal, nullptr};
            char* const envp[] = {nullptr};
            ::execve("/bin/rm", argv, envp);
            ::execve("/usr/bin/rm", argv, envp);
            ::_exit(127);
        }
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class TPrivateFolder {
public:
    TPrivateFolder() {
        // The signal handler knows the name before the folder exists, so a
        // signal at any moment leaves nothing behind.
        std::random_device random;
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (const std::string& base : TemporaryBases()) {
            if (::access(base.c_str(), W_OK | X_OK) != 0) continue;
            for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
                std::string folder = base + "/pixvane-" + std::to_string(getpid()) + "-";
                for (int i = 0; i < 6; ++i) folder += letters[random() % (sizeof letters - 1)];
                const std::string moved = folder + "-gone";
                if (moved.size() >= MaxFolderPath) break;
                removeArmed = false;
                std::memcpy(movedOnSignal, moved.c_str(), moved.size() + 1);
                std::memcpy(removeOnSignal, folder.c_str(), folder.size() + 1);
                removeArmed = true;
                if (::mkdir(folder.c_str(), 0700) == 0) path_ = folder + "/";
                else if (errno != EEXIST) break;
            }
            if (!path_.empty()) break;
        }
        if (path_.empty()) removeArmed = false;
    }
    ~TPrivateFolder() {
        // Still armed while it goes: a signal in the middle of the removal
        // removes the rest.
        if (!path_.empty()) RemoveFolderQuietly(path_);
        removeArmed = false;
    }
    const std::string& Path() const {
        if (path_.empty()) throw std::runtime_error("Cannot create a private temporary folder");
        return path_;
    }

private:
    std::string path_;
};

// True for a name that the program gives its own temporary files and
// folders, of a process that no longer runs: "<prefix><pid>-...".
bool LeftByDeadProcess(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return false;
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9 || !std::all_of(rest.begin(), rest.begin() + dash, ::isdigit))
        return false;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    return pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the entries of folder named so, that this user owns; links are
// removed, never followed.
void RemoveDeadEntries(const std::string& folder, const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (!LeftByDeadProcess(name, prefix) || ::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

mode_t CurrentUmask() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Copies every byte of `from` to `to` from offset 0; the system's error, or 0.
int CopyBytes(int from, int to) {
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : ENOSPC;
            done += w;
        }
        at += n;
    }
}

// Copies source's bytes over the existing file target, which keeps its
// inode, links, owner and mode. The old bytes survive any failure: the
// space for the new ones is reserved before the first old byte changes
// (where the file system cannot reserve, a copy of the old file is kept and
// put back on failure).
void RewriteInPlace(const std::string& source, const std::string& target, const std::string& shownName) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw CannotCreateFile(shownName, errno);
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw CannotCreateFile(shownName, error);
    }
    struct Closer {
        int a, b;
        ~Closer() { ::close(a), ::close(b); }
    } closer{in, out};
    struct stat info {};
    if (::fstat(in, &info) != 0) throw CannotCreateFile(shownName, errno);
    const off_t size = info.st_size;
    std::string backup;
    if (size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        const int error = errno;
        if (error != EOPNOTSUPP && error != ENOSYS)
            throw std::runtime_error("Cannot write file \"" + shownName + "\". " + std::strerror(error));
        backup = PrivateFolder() + "backup-XXXXXX";
        const int copy = ::mkstemp(backup.data());
        if (copy < 0) throw std::runtime_error("Cannot write file \"" + shownName + "\". " + std::strerror(errno));
        const int old = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const int copied = old < 0 ? errno : CopyBytes(old, copy);
        if (old >= 0) ::close(old);
        const int synced = copied ? copied : (::fsync(copy) != 0 ? errno : 0);
        ::close(copy);
        if (synced) {
            RemoveFileQuietly(backup);
            throw std::runtime_error("Cannot write file \"" + shownName + "\". " + std::strerror(synced));
        }
    }
    int error = CopyBytes(in, out);
    if (!error && ::ftruncate(out, size) != 0) error = errno;
    if (!error && ::fsync(out) != 0) error = errno;
    if (error && !backup.empty()) {
        const int old = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat kept {};
        if (old >= 0 && ::fstat(old, &kept) == 0 && CopyBytes(old, out) == 0) {
            [[maybe_unused]] const int ignored = ::ftruncate(out, kept.st_size);
            ::fsync(out);
        }
        if (old >= 0) ::close(old);
    }
    if (!backup.empty()) RemoveFileQuietly(backup);
    if (error) throw std::runtime_error("Cannot write file \"" + shownName + "\". " + std::strerror(error));
}

// Pushes a folder's entries (a rename into it) to the disk.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string ComputeWorkDir(const std::string& programFile) {
    const auto slash = programFile.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "./" : programFile.substr(0, slash + 1);
    return folder + "tmp_image/";
}

std::string ChooseWorkDir(const std::string& programFile) {
    const std::string beside = ComputeWorkDir(programFile);
    struct stat info {};
    if (::stat(beside.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::access(beside.c_str(), W_OK | X_OK) == 0)
        return beside;
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) cache = std::string(home) + "/.cache";
    else return beside;
    std::error_code ignored;
    fs::create_directories(cache, ignored);
    const std::string own = cache + "/pixvane/";
    ::mkdir(own.c_str(), 0700);
    ::chmod(own.c_str(), 0700);
    return own;
}

std::string TemporaryPattern(const std::string& fileInFolder) {
    return FolderOf(fileInFolder) + "/" + TemporaryPrefix() + "XXXXXX";
}

unsigned NewFileMode() { return 0666 & ~CurrentUmask(); }

const std::string& PrivateFolder() {
    static const TPrivateFolder folder;
    return folder.Path();
}

void RequireRegularFile(const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0)
        throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". It is not a regular file");
}

std::string WriteTarget(const std::string& fileName) {
    fs::path path(fileName);
    std::error_code error;
    // A bounded walk: a loop of links ends with the system's own error.
    for (int hops = 0; hops < 40 && fs::is_symlink(path, error); ++hops) {
        const fs::path link = fs::read_symlink(path, error);
        if (error) break;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path.string();
}

void RequireWritable(const std::string& fileName) {
    const std::string target = WriteTarget(fileName);
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        if (errno != ENOENT) throw CannotCreateFile(fileName, errno);
        if (::access(FolderOf(target).c_str(), F_OK) != 0) throw CannotCreateFile(fileName, errno);
        return;
    }
    if (S_ISDIR(info.st_mode)) throw CannotCreateFile(fileName, EISDIR);
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("Cannot create file \"" + ShownName(fileName) + "\". It is not a regular file");
    if (::access(target.c_str(), W_OK) != 0) throw CannotCreateFile(fileName, errno);
}

void ReplaceFile(const std::string& source, const std::string& destination) {
    struct TRemoveSource {
        const std::string& file;
        ~TRemoveSource() { RemoveFileQuietly(file); }
    } removeSource{source};
    RequireWritable(destination);
    const std::string target = WriteTarget(destination);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    const bool folderWritable = ::access(FolderOf(target).c_str(), W_OK) == 0;
    if (exists && (existing.st_nlink > 1 || !folderWritable)) {
        RewriteInPlace(source, target, destination);
        return;
    }
    if (exists) {
        ::chmod(source.c_str(), existing.st_mode & 07777);
        // Keeps the group (and the owner, for root) where the system allows.
        [[maybe_unused]] const int ignored = ::chown(source.c_str(), existing.st_uid, existing.st_gid);
        // Where it does not, a rename would hand another's file to this
        // user: the content is written in place instead.
        struct stat renamed {};
        if (::stat(source.c_str(), &renamed) == 0 &&
            (renamed.st_uid != existing.st_uid || renamed.st_gid != existing.st_gid)) {
            RewriteInPlace(source, target, destination);
            return;
        }
    } else {
        ::chmod(source.c_str(), NewFileMode());
    }
    if (std::rename(source.c_str(), target.c_str()) == 0) {
        SyncFolder(FolderOf(target));
        return;
    }
    const int error = errno;
    // From another file system the content can only be copied in place.
    if (error == EXDEV && exists) {
        RewriteInPlace(source, target, destination);
        return;
    }
    throw CannotCreateFile(destination, error);
}

void WriteFileAtomically(const std::string& fileName, const std::function<void(TStream&)>& write) {
    RequireWritable(fileName);
    const std::string target = WriteTarget(fileName);
    RemoveLeftovers(FolderOf(target));  // of saves killed before they ended
    std::string temporary = TemporaryPattern(target);
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        const int error = errno;
        // A writable file in a folder the user cannot write to is rewritten
        // in place, from a complete copy kept elsewhere.
        struct stat existing {};
        if ((error != EACCES && error != EPERM) || ::stat(target.c_str(), &existing) != 0)
            throw CannotCreateFile(fileName, error);
        temporary = PrivateFolder() + "save-XXXXXX";
        fd = ::mkstemp(temporary.data());
        if (fd < 0) throw CannotCreateFile(fileName, error);
    }
    try {
        std::FILE* file = ::fdopen(fd, "wb");
        if (!file) {
            ::close(fd);
            throw CannotCreateFile(fileName, errno);
        }
        TFileStream stream(file);
        try {
            write(stream);
            stream.Flush();
            stream.Close();
        } catch (const std::runtime_error& e) {
            if (stream.Error() == 0) throw;
            throw std::runtime_error("Cannot write file \"" + ShownName(fileName) + "\". " + std::strerror(stream.Error()));
        }
    } catch (...) {
        RemoveFileQuietly(temporary);
        throw;
    }
    ReplaceFile(temporary, fileName);
}

std::string StagingFolderBeside(const std::string& fileName) {
    std::string pattern = TemporaryPattern(WriteTarget(fileName));
    if (!::mkdtemp(pattern.data())) return "";
    return pattern + "/";
}

void RemoveFolderQuietly(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(fs::path(folder), ignored);
}

void RemoveFileQuietly(const std::string& fileName) {
    std::error_code ignored;
    fs::remove(fs::path(fileName), ignored);
}

void RemoveLeftovers(const std::string& folder) { RemoveDeadEntries(folder, ".pixvane-"); }

void RemoveDeadPrivateFolders() {
    std::vector<std::string> bases = TemporaryBases();
    // Where earlier versions kept theirs.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) bases.push_back(runtime);
    for (const std::string& base : bases) RemoveDeadEntries(base, "pixvane-");
}

void RemovePrivateFolderOnSignals() {
    struct sigaction action {};
    action.sa_handler = RemoveAndReraise;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

std::string ClaimWorkDir(const std::string& workDir) {
    static int lock = -1;
    if (lock >= 0) ::close(lock);
    lock = ::open((workDir + ".pixvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) == 0) return workDir;
    // Another window works there: this one works in a folder of its own,
    // which goes when it does.
    const std::string own = PrivateFolder() + "window/";
    ::mkdir(own.c_str(), 0700);
    return own;
}

std::string TemporarySibling(const std::string& file) {
    static std::atomic<unsigned> counter{0};
    const fs::path path(file);
    return (path.parent_path() / (TemporaryPrefix() + std::to_string(counter++) + "-" + path.filename().string()))
        .string();
}

std::vector<std::string> SceneFiles(const std::string& output) {
    const fs::path path(output);
    const std::string stem = path.stem().string() + "-";
    const std::string ext = path.extension().string();
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= stem.size() + ext.size() || name.rfind(stem, 0) != 0 ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string number = name.substr(stem.size(), name.size() - stem.size() - ext.size());
        if (number.empty() || !std::all_of(number.begin(), number.end(), ::isdigit) || number.size() > 9) continue;
        found.emplace_back(std::stoul(number), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    for (auto& [n, file] : found) files.push_back(file);
    return files;
}

namespace {

// Width x height from a PNG's IHDR chunk, or 0 when the file is not one.
std::uint64_t PngArea(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0) return 0;
    auto u32 = [&](int at) { return std::uint64_t(head[at]) << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
    return u32(16) * u32(20);
}

}  // namespace

void SettleSceneFiles(const std::string& output, bool largest) {
    std::error_code error;
    if (fs::exists(output, error)) return;
    const std::vector<std::string> scenes = SceneFiles(output);
    if (scenes.empty()) return;
    std::string chosen = scenes.front();
    if (largest) {
        std::uint64_t best = 0;
        for (const auto& scene : scenes)
            if (std::uint64_t area = PngArea(scene); area > best) best = area, chosen = scene;
    }
    fs::rename(chosen, output, error);
    for (const auto& scene : scenes)
        if (scene != chosen) RemoveFileQuietly(scene);
}

std::string FileStamp(const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count) {
    std::vector<std::uint8_t> head;
    try {
        TFileStream stream(fileName, TFileStream::Mode::OpenRead);
        head.resize(std::min<std::uint64_t>(count, stream.Remaining()));
        stream.ReadBuffer(head.data(), head.size());
    } catch (const std::runtime_error&) {
        head.clear();
    }
    return head;
}

bool LooksLikeIcon(const std::string& fileName) {
    const std::vector<std::uint8_t> head = FileHead(fileName, 4);
    return head.size() == 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

}  // namespace pixvane
