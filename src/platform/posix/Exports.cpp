#include "platform/Exports.h"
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

std::string Identity(const struct stat& info) {
    return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
           " " + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace

TCurrentFolder::TCurrentFolder(const std::string& folder) {
    previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous_ < 0 || ::chdir(folder.c_str()) != 0) {
        const int error = errno;
        if (previous_ >= 0) ::close(previous_);
        throw std::runtime_error(std::string("Cannot enter a folder of the program's: ") + std::strerror(error));
    }
}

TCurrentFolder::~TCurrentFolder() {
    [[maybe_unused]] const int ignored = ::fchdir(previous_);
    ::close(previous_);
}

TFolderLock::TFolderLock(const std::string& folder) {
    if (folder.empty()) return;
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

TFolderLock::~TFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

TExportLedger::TExportLedger() {
    const std::string folder = UserStateFolder();
    if (folder.empty()) return;
    fd_ = ::open((folder + "/exports").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    char buffer[65536];
    std::string text;
    for (ssize_t n; text.size() < (1u << 20) && (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines_.push_back(text.substr(start, end - start));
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
    if (::pwrite(fd_, text.data(), text.size(), 0) == ssize_t(text.size()) && ::ftruncate(fd_, off_t(text.size())) != 0) {
        // A ledger left longer only remembers more.
    }
}

}  // namespace pixvane
