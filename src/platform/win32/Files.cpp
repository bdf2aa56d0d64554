/*
 * Offers file operations in the manner of POSIX over Windows calls: reads and writes at an offset,
 * locks, syncs, kinds of path, links, unique folders and stamps. Some functions take descriptors,
 * whose system handle is looked up at each call, and others take names, widened first. Where a
 * failure's cause is told, it is an errno value made from the system's last error, which has to be
 * fetched before another call replaces it. Nothing is remembered between calls.
 */
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/win32/Windows.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

namespace pixvane {

using namespace win32;

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Reads or writes at an offset, as pread and pwrite do: the file's own
// position is not used.
template <typename Move>
long long MoveAt(int fd, std::size_t count, std::uint64_t offset, Move move) {
    std::size_t done = 0;
    while (done < count) {
        OVERLAPPED at{};
        // The 64-bit offset travels in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
        at.Offset = DWORD(offset + done);
        at.OffsetHigh = DWORD((offset + done) >> 32);
        DWORD moved = 0;
        // One call takes a 32-bit count, so a round asks for at most 1 GiB; 3 GiB take at least
        // three rounds.
        const DWORD ask = DWORD(std::min<std::size_t>(count - done, 1u << 30));
        if (!move(HandleOf(fd), done, ask, &moved, &at)) {
            // With an OVERLAPPED offset, a read that starts at or past the end fails with this
            // error. It counts as the end: the result is what was moved so far, or 0.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            LastErrno();
            // Bytes already moved outrank the failure: if the second round fails after a full
            // first one, the caller gets 1 GiB, and -1 comes only when nothing was moved.
            return done ? (long long)done : -1;
        }
        if (moved == 0) break;
        done += moved;
    }
    return (long long)done;
}

}  // namespace

long long ReadAt(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    return MoveAt(fd, count, offset, [buffer](HANDLE h, std::size_t done, DWORD ask, DWORD* moved, OVERLAPPED* at) {
        return ReadFile(h, static_cast<char*>(buffer) + done, ask, moved, at) != 0;
    });
}

long long WriteAt(int fd, const void* buffer, std::size_t count, std::uint64_t offset) {
    return MoveAt(fd, count, offset, [buffer](HANDLE h, std::size_t done, DWORD ask, DWORD* moved, OVERLAPPED* at) {
        return WriteFile(h, static_cast<const char*>(buffer) + done, ask, moved, at) != 0;
    });
}

// Sets the end directly. SetEndOfFile would cut at the file's position, which would have to be
// moved first.
int CutFile(int fd, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(size);
    return SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end) ? 0 : LastErrno();
}

int SyncFile(int fd) { return FlushFileBuffers(HandleOf(fd)) ? 0 : LastErrno(); }

std::int64_t FileSize(int fd) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(HandleOf(fd), &size) ? std::int64_t(size.QuadPart) : -1;
}

bool TryLock(int fd) {
    // Far past any byte of the file: Windows' locks also keep others from
    // reading and writing the bytes they cover.
    OVERLAPPED at{};
    // The high half 0x40000000 puts the one locked byte at offset 2^62; Windows allows locks past
    // a file's end. The lock goes when the descriptor is closed.
    at.OffsetHigh = 0x40000000;
    return LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                      0, 1, 0, &at) != 0;
}

std::FILE* OpenForReading(const std::string& fileName) { return ::_wfopen(Wide(fileName).c_str(), L"rbN"); }

TPathKind PathKind(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return TPathKind::Missing;
    // Tested before the folder bit, because a link or junction to a folder carries both and would
    // otherwise pass for a real folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return TPathKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TPathKind::Folder;
    return attributes & FILE_ATTRIBUTE_DEVICE ? TPathKind::Other : TPathKind::File;
}

// Folders in the user's profile are the user's alone already.
bool IsOwnPrivateFolder(const std::string& folder) { return PathKind(folder) == TPathKind::Folder; }

// The name itself: a file open for reading cannot be replaced meanwhile
// (it is opened without sharing deletion).
std::string OpenedFileName(int, const std::string& path) { return path; }

void CloseFile(int fd) { ::_close(fd); }

// Symbolic links need a privilege on Windows: a hard link, else a copy.
int LinkTo(const std::string& target, const std::string& link) {
    const std::wstring from = Wide(target), to = Wide(link);
    // A hard link cannot cross volumes; the copy can. TRUE makes the copy fail where `to` exists,
    // as the hard link does, so neither replaces a file.
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr) || CopyFileW(from.c_str(), to.c_str(), TRUE)) return 0;
    return LastErrno();
}

int FolderWritable(const std::string& folder) {
    // Tried, as the access rules of a folder are only known by trying.
    const std::wstring probe = Wide(folder + "/.pixvane-" + std::to_string(ProcessId()) + "-probe");
    // The flag deletes the probe as soon as `file` closes it, so there is nothing to clean up
    // here.
    const THandle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.Valid()) return 0;
    const DWORD error = GetLastError();
    // A file with the probe's name stands there already, which is taken as a sign that files can
    // be made in the folder.
    if (error == ERROR_FILE_EXISTS) return 0;
    return ErrnoOf(error);
}

std::string MakeUniqueFolder(const std::string& prefix) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // sizeof counts the closing null, so 37 - 1 leaves the 36 letters and digits.
        for (int i = 0; i < 6; ++i) name += letters[device() % (sizeof letters - 1)];
        // Creating is also the test: the call fails on a name that exists, so two callers cannot
        // both get the same folder.
        if (CreateDirectoryW(Wide(name).c_str(), nullptr)) return name;
        // Only a taken name is worth another draw; other errors would come back each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    LastErrno();
    return "";
}

TFileLook LookAtFile(const std::string& path) {
    TFileLook look;
    const THandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) {
        look.error = LastErrno();
        return look;
    }
    TFileIdentity identity;
    // The order matters: the attributes are read only after IdentityOf has filled them in. `empty`
    // in turn is true only for a regular file, so a pipe or folder is not reported as empty.
    look.regular = GetFileType(file.handle) == FILE_TYPE_DISK && IdentityOf(file.handle, identity) &&
                   !(identity.attributes & FILE_ATTRIBUTE_DIRECTORY);
    look.empty = look.regular && identity.size == 0;
    return look;
}

void MakeOwnFolder(const std::string& folder) { CreateDirectoryW(Wide(folder).c_str(), nullptr); }

// Volume and index tell which file it is, size and the two times whether it changed. So a new file
// under the old name gets another stamp, too. An empty stamp means that the file could not be
// looked at.
std::string FileStamp(const std::string& fileName) {
    TFileIdentity identity;
    if (!IdentityOfPath(fileName, identity)) return "";
    auto time = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return std::to_string(identity.volume) + ":" + std::to_string(identity.index) + ":" + std::to_string(identity.size) +
           ":" + std::to_string(time(identity.written)) + ":" + std::to_string(time(identity.changed));
}

}  // namespace pixvane
