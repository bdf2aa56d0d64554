/*
 * Opens files as descriptors and C streams and answers for a stream's position, length and sync.
 */
#include "platform/FileStream.h"
#include "core/ShownNames.h"
#include "platform/win32/Windows.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pixvane {

using namespace win32;

int OpenRegularFile(const std::string& fileName) {
    auto refuse = [&](const std::string& reason) {
        return std::runtime_error("Cannot open file \"" + ShownName(fileName) + "\". " + reason);
    };
    // Others may read and write it meanwhile, but it keeps its name while
    // it is read.
    THandle file(CreateFileW(Wide(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) throw refuse(std::strerror(LastErrno()));
    TFileIdentity identity;
    // Pipes, consoles and devices such as NUL are not of the disk type.
    if (GetFileType(file.handle) != FILE_TYPE_DISK || !IdentityOf(file.handle, identity))
        throw refuse("It is not a regular file");
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders too, so a folder gets this far and
    // is refused with a reason of its own.
    if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) throw refuse(std::strerror(EISDIR));
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) throw refuse(std::strerror(errno));
    // The descriptor owns the handle now; without this, `file` would close it as well.
    file.Release();
    return fd;
}

std::FILE* StreamOfDescriptor(int fd) { return ::_fdopen(fd, "rb"); }

std::FILE* WritingStreamOfDescriptor(int fd) { return ::_fdopen(fd, "wb"); }

// The N keeps child processes from inheriting the stream.
std::FILE* CreateStream(const std::string& fileName) { return ::_wfopen(Wide(fileName).c_str(), L"wbN"); }

// This commits what has reached the descriptor. Bytes still in the stream's own buffer need an
// fflush by the caller first.
int SyncStream(std::FILE* file) { return ::_commit(::_fileno(file)) == 0 ? 0 : errno; }

std::int64_t StreamPosition(std::FILE* file) { return ::_ftelli64(file); }

std::int64_t StreamLength(std::FILE* file) { return ::_filelengthi64(::_fileno(file)); }

}  // namespace pixvane
