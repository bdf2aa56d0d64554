// What the Windows side of the platform layer shares: the system's header,
// names turned from the program's UTF-8 into the system's UTF-16 and back,
// and the system's errors as errno values, so that messages read as on
// Linux ("Permission denied").
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Names of the program's own that the system's header makes macros of.
#undef ReplaceFile

#include <cstdint>
#include <string>

namespace pixvane::win32 {

// A UTF-8 name as the system's wide characters; "/" stays as it is (the
// system takes both separators).
std::wstring Wide(const std::string& text);
// Wide characters as UTF-8.
std::string Narrow(const std::wstring& text);
// The errno value nearest to a system error (GetLastError()).
int ErrnoOf(DWORD error);
// ErrnoOf(GetLastError()), also stored in errno.
int LastErrno();

// A handle closed when it goes.
struct THandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    THandle() = default;
    explicit THandle(HANDLE h) : handle(h) {}
    ~THandle() { Reset(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    bool Valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
    void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (Valid()) CloseHandle(handle);
        handle = h;
    }
    HANDLE Release() {
        HANDLE h = handle;
        handle = INVALID_HANDLE_VALUE;
        return h;
    }
};

// The identity of an open file: its volume and file index.
struct TFileIdentity {
    std::uint64_t volume = 0, index = 0, size = 0;
    std::uint32_t links = 0;
    DWORD attributes = 0;
    FILETIME written{}, changed{};
};
bool IdentityOf(HANDLE file, TFileIdentity& identity);
// Of the file at `path`, without following a link there.
bool IdentityOfPath(const std::string& path, TFileIdentity& identity);

}  // namespace pixvane::win32
