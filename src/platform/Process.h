// This process and the programs it starts.
#pragma once

#include <string>

namespace pixvane {

// The program's arguments as UTF-8, and a console that shows UTF-8, for the
// rest of main: Windows hands them over in its own code page (which may
// lack a name's characters), Linux as they are.
void UseUtf8Arguments(int& argc, char**& argv);

// The number the system knows this process by.
long ProcessId();

// A fresh start of this very program for one task, which it does before
// anything else of the program runs, then ends: the task's argument in
// such a process (only one started by RunSelfAsTask as `task`: the same
// variable alone in someone's environment changes nothing), else empty.
std::string ArgumentOfTask(const char* task);

// How a fresh start of this program for `task` (given `argument`) ended:
// "" when in an orderly way, else "it crashes: <the system's word>", or
// "it needs a part of the library this build lacks" when the loader
// could not link it. Its standard error goes nowhere. "" also when it
// cannot be started.
std::string RunSelfAsTask(const char* task, const std::string& argument);

// Ends this process at once with `code`: nothing else of the program runs.
[[noreturn]] void EndProcessNow(int code);

// Ends this process (as a signal would) once `seconds` have passed.
void EndProcessAfter(int seconds);

// Makes `folder` the current folder of this process; the system's error, or 0.
int EnterFolder(const std::string& folder);

// Sets a variable of this process's environment.
void SetEnvironment(const std::string& name, const std::string& value);

// This program's own file; empty when it cannot be found.
std::string ProgramFile();

// The file of a program that lies beside this one's ("pixvane-window"),
// with the system's extension for programs; empty when this program's own
// file cannot be found.
std::string ProgramBesideThis(const std::string& name);

// Runs `program` with the arguments `argv` in this process's place (its
// exit code is this process's). Returns only when it cannot be started:
// the system's error.
int RunInstead(const std::string& program, char** argv);

}  // namespace pixvane
