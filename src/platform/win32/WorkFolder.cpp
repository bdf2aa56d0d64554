#include "platform/WorkFolder.h"
#include "platform/Files.h"
#include "platform/Leftovers.h"
#include "platform/Process.h"
#include "platform/UserFolders.h"
#include "platform/win32/Windows.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace pixvane {

using namespace win32;

namespace {

// Byte 100 of the lock file: the window that holds the folder; bytes 0 to
// 9: the places of the open windows.
constexpr DWORD HolderByte = 100;

HANDLE OpenLockFile(const std::string& workDir) {
    return CreateFileW(Wide(workDir + ".pixvane.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool LockByte(HANDLE file, DWORD byte) {
    OVERLAPPED at{};
    at.Offset = byte;
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// The temporary files that windows before this one left in the work folder
// it now holds: files only, and only those no other program holds open.
void RemoveWorkLeftovers(const std::string& folder) {
    std::error_code error;
    const std::string own = ".pixvane-" + std::to_string(ProcessId()) + "-";
    for (const auto& entry : fs::directory_iterator(Wide(folder), error)) {
        const std::string name = Narrow(entry.path().filename().wstring());
        const std::size_t digits = name.find_first_not_of("0123456789", 9);
        if (name.rfind(".pixvane-", 0) != 0 || digits == 9 || digits == std::string::npos || name[digits] != '-' ||
            name.rfind(own, 0) == 0 || !entry.is_regular_file(error) || entry.is_symlink(error))
            continue;
        DeleteFileW(entry.path().wstring().c_str());
    }
}

}  // namespace

std::string ComputeWorkDir(const std::string& programFile) {
    const auto slash = programFile.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? ".\\" : programFile.substr(0, slash + 1);
    return folder + "tmp_image\\";
}

std::string ChooseWorkDir(const std::string& programFile) {
    const std::string beside = ComputeWorkDir(programFile);
    // Beside the program where it can be written (a portable copy, an
    // install for one user); else (Program Files) the user's own folder.
    if (PathKind(beside) != TPathKind::Folder || FolderWritable(beside) == 0) return beside;
    const std::string own = UserCacheFolder();
    return own.empty() ? beside : own + "\\";
}

std::string ClaimWorkDir(const std::string& workDir) {
    static THandle lock;
    lock.Reset(OpenLockFile(workDir));
    if (lock.Valid() && GetFileType(lock.handle) == FILE_TYPE_DISK && LockByte(lock.handle, HolderByte)) {
        RemoveWorkLeftovers(workDir);
        return workDir;
    }
    // Another window works there, or the lock cannot be had: this one works
    // in a folder of its own, which goes when it does.
    const std::string own = PrivateFolder() + "window\\";
    MakeOwnFolder(own);
    return own;
}

int TakeWindowPlace(const std::string& workDir) {
    HANDLE file = OpenLockFile(workDir);
    if (file == INVALID_HANDLE_VALUE) return 0;
    for (DWORD place = 0; place < 10; ++place)
        if (LockByte(file, place)) return int(place);  // kept open: held while the process lives
    CloseHandle(file);
    return 0;
}

}  // namespace pixvane
