#include "platform/Exports.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pixvane {

namespace {

constexpr std::size_t MaxLines = 512;

// A regular file of this user's with no other link.
bool OwnPlainFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

std::string Identity(const struct stat& info) {
    return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
           " " + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace

struct TCurrentFolder::TPrevious {
    int fd = -1;
};

TCurrentFolder::TCurrentFolder(const std::string& folder) : previous_(std::make_unique<TPrevious>()) {
    previous_->fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous_->fd < 0 || ::chdir(folder.c_str()) != 0) {
        const int error = errno;
        if (previous_->fd >= 0) ::close(previous_->fd);
        throw std::runtime_error(std::string("Cannot enter a folder of the program's: ") + std::strerror(error));
    }
}

TCurrentFolder::~TCurrentFolder() {
    [[maybe_unused]] const int ignored = ::fchdir(previous_->fd);
    ::close(previous_->fd);
}

TFolderLock::TFolderLock(const std::string& folder) {
    if (folder.empty()) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    try {
        LockWaiting(fd, "another export into " + folder);
    } catch (...) {
        ::close(fd);
        throw;
    }
    lock_ = fd;
}

TFolderLock::~TFolderLock() {
    if (lock_ >= 0) ::close(int(lock_));
}

TExportLedger::TExportLedger() {
    const std::string folder = UserStateFolder();
    if (folder.empty()) return;
    // One export at a time reads and writes the ledger: a lock on a file
    // beside it (the ledger itself is replaced whole).
    fd_ = ::open((folder + "/exports.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ >= 0 && !OwnPlainFile(fd_)) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) return;
    try {
        LockWaiting(fd_, "the record of this user's exports (another export is writing it)");
    } catch (...) {
        ::close(fd_);
        throw;
    }
    folder_ = folder;
    // Only a plain file of this user's, with no other link (a link to a
    // file of the user's is never read, nor written through): anything
    // else is known as nothing, and replaced.
    const int ledger = ::open((folder + "/exports").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (ledger < 0) return;
    if (OwnPlainFile(ledger)) {
        char buffer[65536];
        std::string text;
        for (ssize_t n; text.size() < (1u << 20) && (n = ::read(ledger, buffer, sizeof buffer)) > 0;)
            text.append(buffer, std::size_t(n));
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines_.push_back(text.substr(start, end - start));
    }
    ::close(ledger);
}

TExportLedger::~TExportLedger() {
    if (fd_ >= 0) ::close(fd_);
}

bool TExportLedger::Placed(const std::string& path) const {
    struct stat info {};
    return fd_ >= 0 && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           std::find(lines_.begin(), lines_.end(), Identity(info)) != lines_.end();
}

void TExportLedger::Remember(const std::vector<std::string>& paths) {
    if (fd_ < 0) return;
    for (const std::string& path : paths) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) lines_.push_back(Identity(info));
    }
    const std::size_t first = lines_.size() > MaxLines ? lines_.size() - MaxLines : 0;
    std::string text;
    for (std::size_t i = first; i < lines_.size(); ++i) text += lines_[i] + "\n";
    // Replaced whole: a new file renamed over the old name.
    try {
        TStagedFile staged(folder_, folder_ + "/exports");
        const int fd = staged.TakeDescriptor();
        const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (written && ::rename(staged.Path().c_str(), (folder_ + "/exports").c_str()) == 0) staged.Release();
    } catch (const std::runtime_error&) {
        // Not remembered: the next export refuses what this one placed.
    }
}

}  // namespace pixvane
