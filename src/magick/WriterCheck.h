// Whether the library's writer for a format can be called in this process:
// some of this library build's coders are broken (Debian's MAT writer calls
// a function its library lacks, and the process dies). Each writer is tried
// once per run on a two-pixel picture in a child process before it is used.
#pragma once

#include <string>

namespace pixvane {

// Throws "ImageMagick cannot write <FORMAT> files" for a format the format
// table lists as read only (but ICO), and "ImageMagick's <FORMAT> writer fails on this
// system (...)" for one whose trial in a child process crashed; returns for
// any other (and for a name without an extension).
void RequireWorkingWriter(const std::string& fileName);

// Writes a two-pixel picture through the writer of `format` (capitals) in a
// child process: how the child ended when it did not end in an orderly way
// (it crashed, or the loader could not link the writer), else "".
std::string WriterFailure(const std::string& format);

}  // namespace pixvane
