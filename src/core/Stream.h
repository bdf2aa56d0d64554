// Byte streams with exact-length reads and writes.
//
// ReadBuffer and WriteBuffer either move every byte asked for or throw:
// "Stream read error" when the stream ends early, "Stream write error" when
// the medium takes fewer bytes (a full disk). A request for 0 bytes does
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixvane {

// A file whose bytes do not hold what it announces: the stream ends early
// ("Stream read error"), a size comes out below zero ("Range check error"),
// or a size leaves 32 bits ("Integer overflow"). The kind says which,
// for messages in plain words.
class TFormatError : public std::runtime_error {
public:
    enum class Kind { ReadPastEnd, RangeCheck, Overflow };
    explicit TFormatError(Kind kind)
        : std::runtime_error(kind == Kind::ReadPastEnd  ? "Stream read error"
                             : kind == Kind::RangeCheck ? "Range check error"
                                                        : "Integer overflow"),
          kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class TStream {
public:
    virtual ~TStream() = default;

    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);

    // Bytes between the current position and the end; readers compare sizes
    // announced by a file against it before they allocate anything.
    virtual std::uint64_t Remaining() const = 0;

protected:
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}

    const std::vector<std::uint8_t>& Bytes() const { return data_; }
    std::uint64_t Remaining() const override { return data_.size() - position_; }

protected:
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;

private:
    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
};

// Reads bytes held elsewhere, which must outlive it; writes nothing.
class TByteViewStream : public TStream {
public:
    TByteViewStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Remaining() const override { return size_ - position_; }

protected:
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void*, std::size_t) override { return 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_, position_ = 0;
};

// Little-endian helpers for the fixed-width fields of file formats.
template <typename T> void WriteLE(TStream& stream, T value) {
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    stream.WriteBuffer(bytes, sizeof(T));
}

template <typename T> T ReadLE(TStream& stream) {
    std::uint8_t bytes[sizeof(T)];
    stream.ReadBuffer(bytes, sizeof(T));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
    return static_cast<T>(value);
}

}  // namespace pixvane
