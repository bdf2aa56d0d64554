/*
 * Gives one folder under the user's local application data for both cache and state, so files of
 * the two kinds share one set of names.
 */
#include "platform/UserFolders.h"
#include "platform/win32/Windows.h"

namespace pixvane {

using namespace win32;

namespace {

// %LOCALAPPDATA%\Pixvane (made where missing): the user's own, not roamed.
std::string LocalFolder() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, DWORD(std::size(buffer)));
    // Zero means unset or empty; a value too long for the buffer gives the size it needs.
    if (n == 0 || n >= std::size(buffer)) return "";
    const std::string folder = Narrow(std::wstring(buffer, n)) + "\\Pixvane";
    CreateDirectoryW(Wide(folder).c_str(), nullptr);
    return folder;
}

}  // namespace

std::string UserCacheFolder() { return LocalFolder(); }

std::string UserStateFolder() { return LocalFolder(); }

}  // namespace pixvane
