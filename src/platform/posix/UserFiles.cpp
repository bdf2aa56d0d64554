#include "platform/UserFiles.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "core/Stream.h"
#include "platform/FileStream.h"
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

namespace {

// Read from the system's own account of the process: setting the umask to
// learn it would leave files that other threads make meanwhile open to all.
// Only where that account lacks it (Linux before 4.7) is it set and put
// back, under a lock.
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::stoul(line.substr(6), nullptr, 8));
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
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
    RewriteOpenFile(in, out, readable, target, shownName);
}

// Pushes a folder's entries (a rename into it) to the disk.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void RewriteOpenFile(int in, int out, bool readable, const std::string& target, const std::string& shownName) {
    LockWaiting(out, "\"" + shownName + "\", which another Pixvane is writing");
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
            journal = std::make_unique<TRewriteJournal>(out, target, in);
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

void MoveStagedFile(TStagedFile& staged, const std::string& fileName) {
    ::chmod(staged.Path().c_str(), NewFileMode());
    if (std::rename(staged.Path().c_str(), fileName.c_str()) != 0)
        throw CannotWriteFile(ShownName(fileName), errno);
    staged.Release();
}



}  // namespace pixvane
