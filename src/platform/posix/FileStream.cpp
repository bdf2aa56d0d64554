/*
 * Opens files as C streams or checked descriptors, and syncs or measures a stream through the
 * descriptor under it.
 */
#include "platform/FileStream.h"
#include "core/ShownNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pixvane {

int OpenRegularFile(const std::string& fileName) {
    auto refuse = [&](const std::string& reason) {
        return std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + reason);
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; it is cleared once fstat
    // has shown a regular file.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw refuse(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const bool folder = S_ISDIR(info.st_mode);
        ::close(fd);
        throw refuse(folder ? std::strerror(EISDIR) : "It is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// On success the stream owns fd and fclose closes it; on null, fd is still the caller's to close.
std::FILE* StreamOfDescriptor(int fd) { return ::fdopen(fd, "rb"); }

std::FILE* WritingStreamOfDescriptor(int fd) { return ::fdopen(fd, "wb"); }

std::FILE* CreateStream(const std::string& fileName) { return std::fopen(fileName.c_str(), "wb"); }

// fsync knows nothing of bytes still in the stream's buffer, so flush first.
int SyncStream(std::FILE* file) { return ::fsync(fileno(file)) == 0 ? 0 : errno; }

std::int64_t StreamPosition(std::FILE* file) { return std::int64_t(::ftello(file)); }

std::int64_t StreamLength(std::FILE* file) {
    struct stat info {};
    return fstat(fileno(file), &info) == 0 ? std::int64_t(info.st_size) : -1;
}

}  // namespace pixvane
