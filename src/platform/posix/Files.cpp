/*
 * Wraps POSIX calls on descriptors and paths, and does not throw when one of them fails. Depending
 * on the function, failure comes back as an errno value, -1, false or an empty string. No state is
 * kept between calls, and a descriptor passed in stays open until CloseFile.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace pixvane {

std::FILE* OpenForReading(const std::string& fileName) { return std::fopen(fileName.c_str(), "rbe"); }

// Loops because pread may give less than asked. A short count means the end of the file: 100 bytes
// at offset 950 of a 1000-byte file read 50, then 0, and return 50. An error returns -1 even after
// some bytes.
long long ReadAt(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return (long long)done;
}

long long WriteAt(int fd, const void* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, static_cast<const char*>(buffer) + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Unlike in ReadAt, progress outranks the error: a disk full after 4096 of 8192 bytes
        // returns 4096.
        if (n < 0) return done ? (long long)done : -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return (long long)done;
}

int CutFile(int fd, std::uint64_t size) { return ::ftruncate(fd, off_t(size)) == 0 ? 0 : errno; }

int SyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::int64_t FileSize(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? std::int64_t(info.st_size) : -1;
}

bool TryLock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return false;
    return true;
}

TPathKind PathKind(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling one is still a Link; any failure counts as
    // Missing.
    if (::lstat(path.c_str(), &info) != 0) return TPathKind::Missing;
    return S_ISREG(info.st_mode)   ? TPathKind::File
           : S_ISDIR(info.st_mode) ? TPathKind::Folder
           : S_ISLNK(info.st_mode) ? TPathKind::Link
                                   : TPathKind::Other;
}

bool IsOwnPrivateFolder(const std::string& folder) {
    struct stat info {};
    // The permission bits must be exactly 0700: 0750 is refused, and so is 0500.
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0777) == 0700;
}

std::string OpenedFileName(int fd, const std::string&) { return "/proc/self/fd/" + std::to_string(fd); }

void CloseFile(int fd) { ::close(fd); }

int LinkTo(const std::string& target, const std::string& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int FolderWritable(const std::string& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno; }

std::string MakeUniqueFolder(const std::string& prefix) {
    std::string pattern = prefix + "XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the created folder's name.
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

TFileLook LookAtFile(const std::string& path) {
    TFileLook look;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        look.error = errno;
        return look;
    }
    struct stat info {};
    char first = 0;
    look.regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Tries a byte rather than st_size, since files under /proc can report size 0 yet hold text. A
    // failed read counts as empty.
    look.empty = look.regular && ::read(fd, &first, 1) <= 0;
    ::close(fd);
    return look;
}

void MakeOwnFolder(const std::string& folder) { ::mkdir(folder.c_str(), 0700); }

// The change time is included because a program can set the modification time back after a
// rewrite.
std::string FileStamp(const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace pixvane
