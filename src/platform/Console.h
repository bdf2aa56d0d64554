// The console: where the commands' output goes, and what standard error is.
#pragma once

#include <cstddef>
#include <cstdio>

namespace pixvane {

// What the commands print and write goes out through a stream of their
// own; the process's standard output then goes nowhere. The library runs
// in this process and now and then prints there by itself (a word left
// from debugging in a release of ImageMagick 7), which would end up in a
// listing or inside an icon written to standard output.
std::FILE* CommandOutput();

// Whether standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

// The width of standard error's terminal in characters; 80 when unknown.
std::size_t TerminalColumns();

}  // namespace pixvane
