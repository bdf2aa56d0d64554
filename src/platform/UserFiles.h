// The user's files: read as themselves, written only where the user may,
// replaced only by complete new content, keeping their links and modes.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/Leftovers.h"
#include "platform/FileStream.h"

namespace pixvane {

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

// "Cannot write file "<shownName>". <the system's reason for error>".
std::runtime_error CannotWriteFile(const std::string& shownName, int error);

// The mode of a newly created file: 0666 less the umask.
unsigned NewFileMode();

// Puts the complete staged file in the place of the user's file
// `destination`. A link stays a link (its target is replaced); a file with
// other hard links, or one in a folder the user cannot write to, or one
// whose owner a rename would change, is rewritten in place; otherwise the
// staged file is renamed over it, taking its mode. A new file gets the
// usual mode (0666 less the umask). Throws naming the destination.
void ReplaceFile(TStagedFile& staged, const std::string& destination);

// Copies every byte of the complete file open as `in` over the file open
// as `out` (for reading too where `readable`), which keeps its inode,
// links, owner and mode: one writer at a time, the old bytes kept first
// (put back on failure, or by the next run after a kill; `target` names
// the file for that), a signal waiting until it ends. Failures name
// `shownName`.
void RewriteOpenFile(int in, int out, bool readable, const std::string& target, const std::string& shownName);

// Renames the complete staged file to fileName (a file of ours, or a new
// one), with the usual mode (0666 less the umask). Throws "Cannot write
// file "<name>". <reason>".
void MoveStagedFile(TStagedFile& staged, const std::string& fileName);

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

}  // namespace pixvane
