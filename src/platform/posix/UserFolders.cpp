#include "platform/UserFolders.h"

#include <sys/stat.h>

#include <cstdlib>

namespace pixvane {

namespace {

bool Absolute(const char* path) { return path && path[0] == '/'; }

// `base` (the variable's value, else `home` under $HOME) with "/pixvane",
// each missing folder made the user's alone, as the base folders are made.
std::string Under(const char* variable, const char* home) {
    const char* value = std::getenv(variable);
    const char* homeFolder = std::getenv("HOME");
    std::string folder = Absolute(value) ? value : Absolute(homeFolder) ? std::string(homeFolder) + home : "";
    if (folder.empty()) return "";
    folder += "/pixvane";
    for (std::size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        ::mkdir(folder.substr(0, at).c_str(), 0700);
    }
    return folder;
}

}  // namespace

std::string UserCacheFolder() { return Under("XDG_CACHE_HOME", "/.cache"); }

std::string UserStateFolder() { return Under("XDG_STATE_HOME", "/.local/state"); }

}  // namespace pixvane
