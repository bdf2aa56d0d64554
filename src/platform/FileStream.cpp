/*
 * Carries a byte stream over a C file handle that the object owns until it is closed. Reading
 * starts from a descriptor already checked, so the file checked is the file read. Writing,
 * flushing and closing clear errno first, so that the error recorded is not left over from an
 * earlier call.
 */
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "core/ShownNames.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pixvane {

TFileStream::TFileStream(const std::string& fileName, Mode mode) {
    if (mode == Mode::OpenRead) {
        const int fd = OpenRegularFile(fileName);
        file_ = StreamOfDescriptor(fd);
        if (!file_) {
            CloseFile(fd);
            throw std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + std::strerror(errno));
        }
        return;
    }
    file_ = CreateStream(fileName);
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
    // The sync's result goes into errno because Failed() takes its code from there; fflush comes
    // first, since the sync cannot reach bytes still buffered.
    if (std::fflush(file_) != 0 || (errno = SyncStream(file_)) != 0) {
        Failed();
        throw std::runtime_error("Stream write error");
    }
}

void TFileStream::Close() {
    std::FILE* file = file_;
    // Cleared before fclose, which ends the stream even when it fails; otherwise the destructor
    // would close it twice.
    file_ = nullptr;
    errno = 0;
    if (std::fclose(file) != 0) {
        Failed();
        throw std::runtime_error("Stream write error");
    }
}

std::uint64_t TFileStream::Remaining() const {
    const std::int64_t position = StreamPosition(file_), length = StreamLength(file_);
    // An unknown length (-1) or a position past the end counts as nothing left.
    if (position < 0 || length < position) return 0;
    return static_cast<std::uint64_t>(length - position);
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) { return std::fread(buffer, 1, count, file_); }

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    errno = 0;
    const std::size_t written = std::fwrite(buffer, 1, count, file_);
    if (written != count) Failed();
    return written;
}

}  // namespace pixvane
