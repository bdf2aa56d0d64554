// Small facts about files and their removal: what a path names, a file's
// stamp and first bytes, a temporary sibling's name, removal that does
// not look back.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace pixvane {

// A path from a name in UTF-8, and a path's name in UTF-8. On Windows the
// system's names are UTF-16, which std::filesystem would otherwise reach
// from a narrow name through a code page that lacks most characters.
#ifdef _WIN32
inline std::filesystem::path PathOf(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
inline std::string NameOf(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}
#else
inline std::filesystem::path PathOf(const std::string& name) { return std::filesystem::path(name); }
inline std::string NameOf(const std::filesystem::path& path) { return path.string(); }
#endif

// A file of ours opened for reading as a C stream; nullptr (errno set)
// when it cannot be.
std::FILE* OpenForReading(const std::string& fileName);

// The folder a file is in ("." for a bare name).
std::string FolderOf(const std::string& fileName);

// Whether the system's error says a disk (or this user's share of it) is full.
bool IsDiskFull(int error);

// A file open as `fd` read or written at an offset, all of `count` bytes
// unless it ends first: the bytes moved, or -1 (errno says why).
long long ReadAt(int fd, void* buffer, std::size_t count, std::uint64_t offset);
long long WriteAt(int fd, const void* buffer, std::size_t count, std::uint64_t offset);
// Cuts (or lengthens) a file open for writing to `size`; pushes it to the
// disk: the system's error, or 0.
int CutFile(int fd, std::uint64_t size);
int SyncFile(int fd);
// The length of a file open as `fd`; -1 when unknown.
std::int64_t FileSize(int fd);

// Takes an exclusive lock on the file open as `fd` (another process's
// lock, never this one's own), waiting at most `seconds`: meanwhile the
// watched work says "Waiting for <what>", and a stop asked for ends the
// wait (TCancelled). Throws "Gave up waiting for <what> after N seconds"
// when the time runs out.
void LockWaiting(int fd, const std::string& what, int seconds = 60);
// The lock at once, or false (another holds it).
bool TryLock(int fd);

// What a path names, without following a link there.
enum class TPathKind { Missing, File, Folder, Link, Other };
TPathKind PathKind(const std::string& path);

// Whether `folder` is a folder of this user's that only this user may
// enter (a link to one counts).
bool IsOwnPrivateFolder(const std::string& folder);

// Makes a folder only this user may enter (where missing); whether that
// worked is not looked at: what is written there says.
void MakeOwnFolder(const std::string& folder);

// A name that reads the file open as `fd` (opened from `path`), even once
// another file has taken that path.
std::string OpenedFileName(int fd, const std::string& path);

// Closes a file opened by OpenRegularFile.
void CloseFile(int fd);

// Makes `link` stand for the file `target`: a symbolic link where the
// system has them, else a hard link or a copy. The system's error, or 0.
int LinkTo(const std::string& target, const std::string& link);

// 0 when this user may make files in `folder`, else the system's reason.
int FolderWritable(const std::string& folder);

// Makes a new folder of this user's alone named `prefix` and six random
// characters, and returns its name; empty (errno says why) when it cannot.
std::string MakeUniqueFolder(const std::string& prefix);

// One look at a file itself, opened without waiting on it (a pipe): the
// system's error when it cannot be opened, else whether it is a regular
// file and whether it is empty.
struct TFileLook {
    int error = 0;
    bool regular = false, empty = false;
};
TFileLook LookAtFile(const std::string& path);

// Removes a folder with everything in it; whether that worked is not
// looked at.
void RemoveFolderQuietly(const std::string& folder);

// Deletes a file if it is there; whether that worked is not looked at.
void RemoveFileQuietly(const std::string& fileName);

// A recognisable name of the program's for a temporary file in the same
// folder as `file`, keeping its extension: ".pixvane-<pid>-<n>-<name>".
std::string TemporarySibling(const std::string& file);

// Device, inode, size and change times of a file: equal stamps mean an
// untouched file. Empty when there is no such file.
std::string FileStamp(const std::string& fileName);

// The first count bytes of a file (fewer when it is shorter; none when it
// cannot be read).
std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count);

// True for files that start like a Windows icon or cursor.
bool LooksLikeIcon(const std::string& fileName);

}  // namespace pixvane
