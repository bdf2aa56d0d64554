/*
 * Supports exports into a folder: it enters the folder as the current one, holds a lock on it
 * among runs and keeps a ledger of the files that exports placed. The current folder and the lock
 * belong to objects that give them up in their destructors. The ledger is read when its object is
 * made and stays open until that object goes, so what Placed looks up and what Remember writes
 * back belong to one hold of the file.
 */
#include "platform/Exports.h"
#include "platform/UserFolders.h"
#include "core/Progress.h"
#include "platform/win32/Windows.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace pixvane {

using namespace win32;

namespace {

// Remember writes back at most this many lines and drops the oldest.
constexpr std::size_t MaxLines = 512;

// One line of the ledger. Size and change time are part of it, so a file that differs in either no
// longer matches the line written for it.
std::string Identity(const TFileIdentity& identity) {
    const std::uint64_t changed = (std::uint64_t(identity.changed.dwHighDateTime) << 32) | identity.changed.dwLowDateTime;
    return std::to_string(identity.volume) + " " + std::to_string(identity.index) + " " +
           std::to_string(identity.size) + " " + std::to_string(changed);
}

}  // namespace

struct TCurrentFolder::TPrevious {
    std::wstring path;
};

TCurrentFolder::TCurrentFolder(const std::string& folder) : previous_(std::make_unique<TPrevious>()) {
    // With a null buffer _wgetcwd allocates the string, so it is freed on both paths. errno is
    // read before free can disturb it.
    wchar_t* here = ::_wgetcwd(nullptr, 0);
    if (!here || ::_wchdir(Wide(folder).c_str()) != 0) {
        const int error = here ? errno : ENOMEM;
        std::free(here);
        throw std::runtime_error(std::string("Cannot enter a folder of the program's: ") + std::strerror(error));
    }
    previous_->path = here;
    std::free(here);
}

TCurrentFolder::~TCurrentFolder() { ::_wchdir(previous_->path.c_str()); }

TFolderLock::TFolderLock(const std::string& folder) {
    if (folder.empty()) return;
    // Folders cannot be locked on Windows: a mutex of this session named
    // after the folder's full path stands for the lock.
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(Wide(folder).c_str(), DWORD(std::size(full)), full, nullptr);
    if (n == 0 || n >= std::size(full)) return;
    std::wstring path(full, n);
    std::transform(path.begin(), path.end(), path.begin(), [](wchar_t c) { return c == L'/' ? L'\\' : towlower(c); });
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    // A mutex name may hold no backslash after its prefix, so the path goes in as a hash. Two
    // folders with the same hash would merely wait for each other.
    const std::wstring name = L"Local\\pixvane-export-" + std::to_wstring(std::hash<std::wstring>{}(path));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) return;
    // Bounded, and a stop ends the wait.
    for (int tenth = 0;; ++tenth) {
        const DWORD waited = WaitForSingleObject(mutex, 100);
        // An abandoned mutex, whose owner's thread ended without releasing it, belongs to this
        // thread now just as well.
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
        if (waited == WAIT_TIMEOUT && !CancelRequested() && tenth < 600) {
            if (tenth == 0) SetProgress("Waiting for another export into " + folder, 0, 0);
            continue;
        }
        // The mutex is not owned here, so it is closed without a release, and lock_ is left unset
        // for the destructor.
        CloseHandle(mutex);
        if (waited == WAIT_TIMEOUT && CancelRequested()) throw TCancelled();
        if (waited == WAIT_TIMEOUT) throw std::runtime_error("Gave up waiting for another export into " + folder + " after 60 seconds");
        return;
    }
    lock_ = reinterpret_cast<std::intptr_t>(mutex);
}

TFolderLock::~TFolderLock() {
    if (lock_ != -1) {
        // Windows lets only the owning thread release a mutex, so the lock must be destroyed on
        // the thread that made it.
        ReleaseMutex(reinterpret_cast<HANDLE>(lock_));
        CloseHandle(reinterpret_cast<HANDLE>(lock_));
    }
}

TExportLedger::TExportLedger() {
    const std::string folder = UserStateFolder();
    if (folder.empty()) return;
    // Opened without sharing writes: one export at a time reads and
    // writes it. Never through a link.
    THandle file(CreateFileW(Wide(folder + "\\exports").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Only a sharing violation, the sign that another export has the ledger open, is waited for:
    // up to 600 times 100 ms, about a minute. Another error ends the loop at once.
    for (int attempt = 0; !file.Valid() && GetLastError() == ERROR_SHARING_VIOLATION && attempt < 600; ++attempt) {
        Sleep(100);
        file.Reset(CreateFileW(Wide(folder + "\\exports").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    TFileIdentity identity;
    if (!file.Valid() || !IdentityOf(file.handle, identity) ||
        (identity.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || identity.links > 1)
        return;
    // The descriptor takes the handle over, and _close in the destructor closes both.
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.Release()), _O_RDWR | _O_BINARY);
    if (fd_ < 0) return;
    char buffer[65536];
    std::string text;
    for (int n; text.size() < (1u << 20) && (n = ::_read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    // Only lines ended by a newline count: of "a\nb" just "a" is kept, so a line cut short is not
    // taken for an identity.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines_.push_back(text.substr(start, end - start));
}

TExportLedger::~TExportLedger() {
    if (fd_ >= 0) ::_close(fd_);
}

bool TExportLedger::Placed(const std::string& path) const {
    TFileIdentity identity;
    return fd_ >= 0 && IdentityOfPath(path, identity) &&
           !(identity.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           std::find(lines_.begin(), lines_.end(), Identity(identity)) != lines_.end();
}

void TExportLedger::Remember(const std::vector<std::string>& paths) {
    if (fd_ < 0) return;
    for (const std::string& path : paths) {
        TFileIdentity identity;
        if (IdentityOfPath(path, identity)) lines_.push_back(Identity(identity));
    }
    const std::size_t first = lines_.size() > MaxLines ? lines_.size() - MaxLines : 0;
    std::string text;
    for (std::size_t i = first; i < lines_.size(); ++i) text += lines_[i] + "\n";
    // The new text goes over the old from the start, and only then is the file cut to its length.
    // Without the cut, a shorter text would be followed by the tail of the old one.
    if (::_lseeki64(fd_, 0, SEEK_SET) == 0 && ::_write(fd_, text.data(), unsigned(text.size())) == int(text.size()))
        ::_chsize_s(fd_, (long long)text.size());
}

}  // namespace pixvane
