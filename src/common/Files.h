// File handling shared by the commands: the work folder, replacing a user's
// file only once its new content is complete, and the numbered files that
// the library writes for a picture of several images.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Stream.h"

namespace pixvane {

// The folder of the program file, with its separator, + "tmp_image/".
std::string ComputeWorkDir(const std::string& programFile);

// A name that does not exist yet, in destination's folder, ending with
// destination's file name (so with its extension, which picks the format).
std::string TemporarySibling(const std::string& destination);

// Moves source over destination in one step, keeping the permissions of a
// destination that already exists. Throws naming the destination.
void ReplaceFile(const std::string& source, const std::string& destination);

// Writes a file through write() into a temporary sibling, pushes it to the
// disk and moves it over fileName; on any failure the old file is untouched
// and the temporary one is gone.
void WriteFileAtomically(const std::string& fileName, const std::function<void(TStream&)>& write);

// Deletes a file if it is there; whether that worked is not looked at.
void RemoveFileQuietly(const std::string& fileName);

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

// True for files that start like a Windows icon or cursor.
bool LooksLikeIcon(const std::string& fileName);

}  // namespace pixvane
