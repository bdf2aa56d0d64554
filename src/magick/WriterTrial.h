// Whether the library's writer for a format can be called in this process:
// some of this library build's coders are broken (Debian's MAT writer calls
// a function its library lacks, and the process dies). A writer is tried
// on a two-pixel picture in a child process, a fresh start of the program.
#pragma once

#include <string>

namespace pixvane {

// Writes a two-pixel picture through the writer of `format` (capitals) in a
// child process: how the child ended when it did not end in an orderly way
// (it crashed, or the loader could not link the writer), else "".
std::string WriterFailure(const std::string& format);

}  // namespace pixvane
