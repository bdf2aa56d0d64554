#include "core/Files.h"
#include "core/ShownNames.h"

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

std::string FolderOf(const std::string& fileName) {
    const fs::path parent = fs::path(fileName).parent_path();
    return parent.empty() ? "." : parent.string();
}

mode_t CurrentUmask() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::runtime_error CannotWriteFile(const std::string& shownName, int error) {
    return std::runtime_error("Cannot write file \"" + shownName + "\". " + std::strerror(error));
}

// Copies source's bytes over the existing file target, which keeps its
// inode, links, owner and mode. One writer at a time (a lock on the file
// itself). The old bytes survive any failure and any kill: a complete copy
// of them is kept before the first byte changes, put back on failure here
// or by the next run after a kill, and signals wait until the rewrite ends.
void RewriteInPlace(const std::string& source, const std::string& target, const std::string& shownName) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw CannotCreateFile(shownName, errno);
    // Read too, for the copy of the old bytes; a file this user may only
    // write has no bytes that could be kept.
    bool readable = true;
    int out = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0 && errno == EACCES) {
        readable = false;
        out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw CannotCreateFile(shownName, error);
    }
    struct Closer {
        int a, b;
        ~Closer() { ::close(a), ::close(b); }
    } closer{in, out};
    while (::flock(out, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A run killed while rewriting this file left its old bytes: they go
    // back before anything else is written.
    PutBackInterruptedRewrites(out);
    struct stat info {};
    if (::fstat(in, &info) != 0) throw CannotWriteFile(shownName, errno);
    const off_t size = info.st_size;
    const TSignalsDeferred signalsWait;
    std::unique_ptr<TRewriteJournal> journal;
    if (readable) {
        try {
            journal = std::make_unique<TRewriteJournal>(out, target);
        } catch (int error) {
            throw CannotWriteFile(shownName, error);
        }
    }
    // Space reserved first where the file system can: a full disk then
    // fails before any byte changes.
    if (size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        throw CannotWriteFile(shownName, errno);
    if (const int error = CopyWhole(in, out)) {
        if (journal) journal->PutBack();
        throw CannotWriteFile(shownName, error);
    }
    if (journal) journal->Done();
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

unsigned NewFileMode() { return 0666 & ~CurrentUmask(); }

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

void ReplaceFile(TStagedFile& staged, const std::string& destination) {
    const std::string& source = staged.Path();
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
        staged.Release();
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

void WriteStaged(TStagedFile& staged, const std::string& fileName, const std::function<void(TStream&)>& write, bool sync) {
    const int fd = staged.TakeDescriptor();
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        ::close(fd);
        throw CannotCreateFile(fileName, error);
    }
    TFileStream stream(file);
    try {
        write(stream);
        if (sync) stream.Flush();
        stream.Close();
    } catch (const std::runtime_error& e) {
        const int error = stream.Error();
        if (error == 0) throw;
        // A file of ours in the temporary folder: what is full is the folder.
        if ((error == ENOSPC || error == EDQUOT) && InPrivateFolder(staged.Path()))
            throw std::runtime_error(TemporaryFolderFull());
        throw CannotWriteFile(ShownName(fileName), error);
    }
}

void WriteFileAtomically(const std::string& fileName, const std::function<void(TStream&)>& write,
                         const TBeforeMove& beforeMove) {
    RequireWritable(fileName);
    const std::string target = WriteTarget(fileName);
    // A writable file in a folder the user cannot write to is rewritten in
    // place, from a complete copy kept elsewhere.
    std::string folder = FolderOf(target);
    struct stat existing {};
    if (::access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM) && ::stat(target.c_str(), &existing) == 0)
        folder = FolderOf(PrivateFolder() + ".");
    TStagedFile staged(folder, fileName);
    WriteStaged(staged, fileName, write, true);
    if (beforeMove) beforeMove(target, staged.Path());
    ReplaceFile(staged, fileName);
}

void RemoveFolderQuietly(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(fs::path(folder), ignored);
}

void RemoveFileQuietly(const std::string& fileName) {
    std::error_code ignored;
    fs::remove(fs::path(fileName), ignored);
}

namespace {

// The temporary files that windows before this one left in the work
// folder it now holds ("<folder>/.pixvane-<pid>-..."): files and links only,
// never a folder, of this user.
void RemoveWorkLeftovers(const std::string& folder) {
    std::error_code error;
    const std::string own = ".pixvane-" + std::to_string(getpid()) + "-";
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        const std::size_t digits = name.find_first_not_of("0123456789", 9);
        if (name.rfind(".pixvane-", 0) != 0 || digits == 9 || digits == std::string::npos || name[digits] != '-' ||
            name.rfind(own, 0) == 0 || ::lstat(entry.path().c_str(), &info) != 0 ||
            info.st_uid != ::getuid() || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
            continue;
        ::unlink(entry.path().c_str());
    }
}

}  // namespace

std::string ClaimWorkDir(const std::string& workDir) {
    static int lock = -1;
    if (lock >= 0) ::close(lock);
    lock = ::open((workDir + ".pixvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat info {};
    if (lock >= 0 && ::fstat(lock, &info) == 0 && S_ISREG(info.st_mode) && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        RemoveWorkLeftovers(workDir);
        return workDir;
    }
    // Another window works there, or the lock cannot be had (a lock file
    // of another user's, a folder or link of that name): this one works in
    // a folder of its own, which goes when it does.
    const std::string own = PrivateFolder() + "window/";
    ::mkdir(own.c_str(), 0700);
    return own;
}

std::string TemporarySibling(const std::string& file) {
    static std::atomic<unsigned> counter{0};
    const fs::path path(file);
    return (path.parent_path() /
            (".pixvane-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + path.filename().string()))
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
