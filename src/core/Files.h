// File handling shared by the commands: the work folder, a private folder of
// the process's own, the user's files (read as themselves, replaced only by
// complete new content, keeping their links and modes), and the numbered
// files that the library writes for a picture of several images.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Leftovers.h"
#include "core/Stream.h"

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

// Throws "Cannot open file "<name>". <reason>" unless fileName is an existing
// regular file (or a link to one): devices, pipes, sockets and folders are
// refused before anything reads them.
void RequireRegularFile(const std::string& fileName);

// The file that writing to fileName changes: a symbolic link's final target,
// else fileName itself.
std::string WriteTarget(const std::string& fileName);

// Throws "Cannot create file "<name>". <reason>" when fileName cannot be
// written: its folder is missing, it is not a regular file, or it exists
// without write permission for this user.
void RequireWritable(const std::string& fileName);

// "Cannot create file "<name>". <the system's reason for error>".
std::runtime_error CannotCreateFile(const std::string& fileName, int error);

// The mode of a newly created file: 0666 less the umask.
unsigned NewFileMode();

// Puts the complete staged file in the place of the user's file
// `destination`. A link stays a link (its target is replaced); a file with
// other hard links, or one in a folder the user cannot write to, or one
// whose owner a rename would change, is rewritten in place; otherwise the
// staged file is renamed over it, taking its mode. A new file gets the
// usual mode (0666 less the umask). Throws naming the destination.
void ReplaceFile(TStagedFile& staged, const std::string& destination);

// Writes through write() into the staged file and closes it, pushed to the
// disk when `sync`. Failures name fileName ("Cannot write file ..."), or
// the temporary folder when the staged file is ours there and its disk is
// full.
void WriteStaged(TStagedFile& staged, const std::string& fileName, const std::function<void(TStream&)>& write, bool sync);

// Writes a file through write() into a staging file beside it, pushes it
// to the disk and puts it in the place of fileName (ReplaceFile); on any
// failure the old file is untouched and the staging file is gone. Failures
// name fileName. `beforeMove` (when given) learns the file written and the
// staged file just before the one is put in the other's place.
using TBeforeMove = std::function<void(const std::string& target, const std::string& staged)>;
void WriteFileAtomically(const std::string& fileName, const std::function<void(TStream&)>& write,
                         const TBeforeMove& beforeMove = {});

// Removes a folder with everything in it; whether that worked is not
// looked at.
void RemoveFolderQuietly(const std::string& folder);

// Deletes a file if it is there; whether that worked is not looked at.
void RemoveFileQuietly(const std::string& fileName);

// A recognisable name of the program's for a temporary file in the same
// folder as `file`, keeping its extension: ".pixvane-<pid>-<n>-<name>".
std::string TemporarySibling(const std::string& file);

// "<folder>/<stem>-<n><ext>" files that the library writes instead of
// "<folder>/<stem><ext>" when the picture holds several images, in n order.
std::vector<std::string> SceneFiles(const std::string& output);

// When output is missing but the library wrote scene files, moves one of
// them to output (the one with the most pixels when largest is set, else
// the first) and removes the rest. PNG scene files only.
void SettleSceneFiles(const std::string& output, bool largest);

// Device, inode, size and change times of a file: equal stamps mean an
// untouched file. Empty when there is no such file.
std::string FileStamp(const std::string& fileName);

// The first count bytes of a file (fewer when it is shorter; none when it
// cannot be read).
std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count);

// True for files that start like a Windows icon or cursor.
bool LooksLikeIcon(const std::string& fileName);

}  // namespace pixvane
