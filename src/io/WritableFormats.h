// Whether a picture can be exported to a name: the format its extension
// names must be one the library writes, that the format table does not
// list as read only, and whose writer works in this build of the library.
#pragma once

#include <string>

namespace pixvane {

// The format a file name's extension names, in capitals ("PNG" for
// "a.png"); empty for a name without one.
std::string FormatOfName(const std::string& fileName);

// Throws "ImageMagick cannot write <FORMAT> files" when the library has no
// writer for the format that the file name's extension names. A name
// without an extension is written in the picture's own format.
void RequireWritableFormat(const std::string& fileName);

// Throws "ImageMagick cannot write <FORMAT> files" for a format the format
// table lists as read only (but ICO), and "ImageMagick's <FORMAT> writer fails on this
// system (...)" for one whose trial in a child process crashed; returns for
// any other (and for a name without an extension).
void RequireWorkingWriter(const std::string& fileName);

}  // namespace pixvane
