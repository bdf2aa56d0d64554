// The work folder: where it is, and the window's hold on it.
#pragma once

#include <string>

namespace pixvane {

// The folder of the program file, with its separator, + "tmp_image/".
std::string ComputeWorkDir(const std::string& programFile);

// The work folder to use: "tmp_image/" beside the program file, unless it
// exists but this user cannot write to it (a system-wide install run by
// another user); then the user's own, $XDG_CACHE_HOME/pixvane/ (or
// ~/.cache/pixvane/), made with mode 0700 when missing. A folder shared by
// all users would be unsafe: the work files have fixed names.
std::string ChooseWorkDir(const std::string& programFile);

// The work folder of a window: workDir, which the first window holds (a
// lock on a file in it), cleared there of the temporary files that windows
// before it left; a window that cannot take that lock (another holds it,
// or the lock file cannot be opened) works in a folder of its own, removed
// when it ends.
std::string ClaimWorkDir(const std::string& workDir);

// This window's place among the open windows of workDir: 0 for the first,
// 1 for the second, ... up to 9, held by a lock on one byte of the lock
// file until the process ends. A second window opens offset from the
// first. 0 when the lock file cannot be had.
int TakeWindowPlace(const std::string& workDir);

}  // namespace pixvane
