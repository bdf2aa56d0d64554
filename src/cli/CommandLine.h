// The command line: the window's pipeline for build scripts, without a
// display.
//   pixvane [FILE]                  the window (FILE loaded as "Load Image...")
//   pixvane icon INPUT -o OUT.ico [--depths 32,24,8,4] [--sizes 48,32,24,16] [--png 256,...]
//   pixvane convert INPUT OUTPUT
//   pixvane inspect ICON.ico [--sheet PREVIEW.png]
//   pixvane --help | --version
#pragma once

#include <QStringList>

#include <string>

namespace pixvane {

// True when the program's first argument asks for the command line rather
// than the window: a command name or an option.
bool IsCommandLine(const char* firstArgument);

// The program's arguments as text, losing no byte: a byte that is not part
// of valid UTF-8 becomes a character of its own (U+F700 + byte) that
// ArgumentBytes turns back into that byte. A file name is bytes.
QStringList ArgumentsAsText(int argc, char** argv);
std::string ArgumentBytes(const QString& text);

// Runs a command; the arguments as the program got them, its name first.
// Each run works in its own private work folder. Returns the exit status:
// 0 on success, 1 on failure (one line on standard error naming the file
// and the cause), 2 on a usage error (with the usage).
int RunCommandLine(const QStringList& arguments);

}  // namespace pixvane
