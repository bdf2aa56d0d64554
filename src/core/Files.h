// Small facts about files and their removal: a file's stamp and first
// bytes, a temporary sibling's name, removal that does not look back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pixvane {

// Removes a folder with everything in it; whether that worked is not
// looked at.
void RemoveFolderQuietly(const std::string& folder);

// Deletes a file if it is there; whether that worked is not looked at.
void RemoveFileQuietly(const std::string& fileName);

// A recognisable name of the program's for a temporary file in the same
// folder as `file`, keeping its extension: ".pixvane-<pid>-<n>-<name>".
std::string TemporarySibling(const std::string& file);

// Device, inode, size and change times of a file: equal stamps mean an
// untouched file. Empty when there is no such file.
std::string FileStamp(const std::string& fileName);

// The first count bytes of a file (fewer when it is shorter; none when it
// cannot be read).
std::vector<std::uint8_t> FileHead(const std::string& fileName, std::size_t count);

// True for files that start like a Windows icon or cursor.
bool LooksLikeIcon(const std::string& fileName);

}  // namespace pixvane
