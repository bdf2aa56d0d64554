/*
 * Turns short counts from the virtual Read and Write into exceptions, and implements those two
 * over memory, where a read is cut to the bytes that remain.
 */
#include "core/Stream.h"

#include <cstring>
#include <stdexcept>

namespace pixvane {

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    if (count != 0 && Read(buffer, count) != count) throw TFormatError(TFormatError::Kind::ReadPastEnd);
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    if (count != 0 && Write(buffer, count) != count) throw std::runtime_error("Stream write error");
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
    // Bytes at the position are overwritten, and the data grows only past its end: after reading 8
    // of 10 bytes, a write of 4 replaces 2 and leaves 12.
    if (position_ + count > data_.size()) data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
    return count;
}

}  // namespace pixvane
