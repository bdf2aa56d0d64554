#include "platform/WorkFolder.h"
#include "platform/Leftovers.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace pixvane {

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
    const std::string own = UserCacheFolder();
    if (own.empty()) return beside;
    ::chmod(own.c_str(), 0700);
    return own + "/";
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
        // The work files are the user's pictures: a folder of this user's
        // that others may read (an install's, made 0755) becomes the
        // user's alone.
        struct stat folder {};
        if (::stat(workDir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() &&
            (folder.st_mode & 077) != 0)
            ::chmod(workDir.c_str(), 0700);
        return workDir;
    }
    // Another window works there, or the lock cannot be had (a lock file
    // of another user's, a folder or link of that name): this one works in
    // a folder of its own, which goes when it does.
    const std::string own = PrivateFolder() + "window/";
    ::mkdir(own.c_str(), 0700);
    return own;
}

int TakeWindowPlace(const std::string& workDir) {
#ifdef F_OFD_SETLK
    // Locks of the open file, not of the process: two windows of one test
    // process take two places as two processes do.
    const int file = ::open((workDir + ".pixvane.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0) return 0;
    struct stat info {};
    if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode)) {
        for (int place = 0; place < 10; ++place) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = place;
            lock.l_len = 1;
            if (::fcntl(file, F_OFD_SETLK, &lock) == 0) return place;  // kept open: held while the process lives
        }
    }
    ::close(file);
#else
    (void)workDir;
#endif
    return 0;
}

}  // namespace pixvane
