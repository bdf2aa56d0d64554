// This user's own folders for what Pixvane keeps between runs, worked out
// in one place: on Linux the freedesktop base folders ($XDG_CACHE_HOME,
// $XDG_STATE_HOME, each only where it is an absolute path, as the standard
// says, else under an absolute $HOME); on Windows %LOCALAPPDATA%.
#pragma once

#include <string>

namespace pixvane {

// "<cache>/pixvane", made (the user's alone) where missing, for what can
// be made again; empty where there is no such folder.
std::string UserCacheFolder();

// "<state>/pixvane", made (the user's alone) where missing, for what
// should outlive a run (the ledger of exports); empty where there is none.
std::string UserStateFolder();

}  // namespace pixvane
