/*
 * Turns names, errors and file identities between the system's forms and the program's own.
 * Callers pass names through Wide on the way into a system call and through Narrow on the way out.
 * After a failed call, LastErrno has to come before any other call that could replace the system's
 * last error.
 */
#include "platform/win32/Windows.h"

#include <cerrno>

namespace pixvane::win32 {

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures, the second fills. The length is given without an ending null,
    // so n counts none: the two bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    // Anything not listed reads as a general input/output error.
    default: return EIO;
    }
}

int LastErrno() {
    errno = ErrnoOf(GetLastError());
    return errno;
}

bool IdentityOf(HANDLE file, TFileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    identity.volume = info.dwVolumeSerialNumber;
    // Widened before the shift, which would otherwise lose the high half: high 1 and low 2 give
    // 0x100000002.
    identity.index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.links = info.nNumberOfLinks;
    identity.attributes = info.dwFileAttributes;
    identity.written = info.ftLastWriteTime;
    FILE_BASIC_INFO basic{};
    // Where the system does not tell the change time, `changed` keeps what the caller had in it
    // and the call still succeeds.
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        identity.changed.dwLowDateTime = DWORD(basic.ChangeTime.QuadPart);
        identity.changed.dwHighDateTime = DWORD(basic.ChangeTime.QuadPart >> 32);
    }
    return true;
}

bool IdentityOfPath(const std::string& path, TFileIdentity& identity) {
    // Asking only for attributes, and sharing everything, lets this work while another program has
    // the file open. FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder.
    const THandle file(CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        // Called for its effect on errno, where the caller finds why the open failed.
        LastErrno();
        return false;
    }
    return IdentityOf(file.handle, identity);
}

}  // namespace pixvane::win32
