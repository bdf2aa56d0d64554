#include "core/Stream.h"
#include "core/ShownNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pixvane {

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    if (count != 0 && Read(buffer, count) != count) throw TFormatError(TFormatError::Kind::ReadPastEnd);
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    if (count != 0 && Write(buffer, count) != count) throw std::runtime_error("Stream write error");
}

int OpenRegularFile(const std::string& fileName) {
    auto refuse = [&](const std::string& reason) {
        return std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + reason);
    };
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

TFileStream::TFileStream(const std::string& fileName, Mode mode) {
    if (mode == Mode::OpenRead) {
        const int fd = OpenRegularFile(fileName);
        file_ = ::fdopen(fd, "rb");
        if (!file_) {
            ::close(fd);
            throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + std::strerror(errno));
        }
        return;
    }
    file_ = std::fopen(fileName.c_str(), "wb");
    if (!file_) {
        const char* what = mode == Mode::Create ? "Cannot create file" : "Cannot open file";
        throw std::runtime_error(std::string(what) + " \"" + ShownName(fileName) + "\". " + std::strerror(errno));
    }
}

TFileStream::~TFileStream() {
    if (file_) std::fclose(file_);
}

void TFileStream::Flush() {
    errno = 0;
    if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) {
        Failed();
        throw std::runtime_error("Stream write error");
    }
}

void TFileStream::Close() {
    std::FILE* file = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) {
        Failed();
        throw std::runtime_error("Stream write error");
    }
}

std::uint64_t TFileStream::Remaining() const {
    struct stat info {};
    long position = std::ftell(file_);
    if (position < 0 || fstat(fileno(file_), &info) != 0 || info.st_size < position) return 0;
    return static_cast<std::uint64_t>(info.st_size - position);
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) { return std::fread(buffer, 1, count, file_); }

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    errno = 0;
    const std::size_t written = std::fwrite(buffer, 1, count, file_);
    if (written != count) Failed();
    return written;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    std::size_t n = std::min<std::size_t>(count, data_.size() - position_);
    if (n == 0) return 0;  // an empty buffer has no data pointer to copy from
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

std::size_t TByteViewStream::Read(void* buffer, std::size_t count) {
    const std::size_t n = std::min<std::size_t>(count, size_ - position_);
    if (n == 0) return 0;
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (position_ + count > data_.size()) data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
    return count;
}

}  // namespace pixvane
