// Files read and written as byte streams.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Stream.h"

namespace pixvane {

// Opens an existing file for reading and checks the opened file itself:
// anything but a regular file (a pipe, a device, a folder) is refused, even
// one swapped in after an earlier check, and never waited on. Throws
// "Cannot open file "<name>". <reason>"; returns the descriptor.
int OpenRegularFile(const std::string& fileName);

// What TFileStream asks of the system: a stream reading the descriptor
// OpenRegularFile gave, a new file for writing (replacing one of that
// name), a stream's bytes pushed to the disk (the system's error, or 0),
// its position and its file's length (-1 when unknown).
std::FILE* StreamOfDescriptor(int fd);
std::FILE* CreateStream(const std::string& fileName);
// A stream writing the descriptor of a new file of ours.
std::FILE* WritingStreamOfDescriptor(int fd);
int SyncStream(std::FILE* file);
std::int64_t StreamPosition(std::FILE* file);
std::int64_t StreamLength(std::FILE* file);

class TFileStream : public TStream {
public:
    enum class Mode { Create, OpenRead };

    // Create makes the file empty (replacing one of that name); OpenRead
    // opens an existing file. Failures name the file and give the system's
    // reason: "Cannot create file "<name>". <reason>".
    TFileStream(const std::string& fileName, Mode mode);
    // Takes over a file opened elsewhere (a temporary file made exclusively).
    explicit TFileStream(std::FILE* file) : file_(file) {}
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Pushes buffered bytes to the file and the file to the disk; throws
    // "Stream write error" when the system refuses.
    void Flush();
    // Pushes buffered bytes to the file and closes it, throwing "Stream
    // write error" when that fails; the destructor closes without reporting.
    void Close();

    std::uint64_t Remaining() const override;
    // The system's error code of the first write that failed, else 0.
    int Error() const { return error_; }

protected:
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;

private:
    void Failed() {
        if (!error_) error_ = errno ? errno : EIO;
    }
    std::FILE* file_ = nullptr;
    int error_ = 0;
};

}  // namespace pixvane
