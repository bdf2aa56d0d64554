// Work done in a child process under limits, so that work made to take
// forever or to fill the memory ends, and never takes the program with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pixvane {

struct TChildLimits {
    int cpuSeconds = 10;      // of processor time
    int wallSeconds = 30;     // of waiting
    std::uint64_t bytes = 0;  // of memory beyond what this process holds
};

// How the child ended.
struct TChildEnd {
    enum class Kind { Done, Failed, TooLong, Stopped, Crashed } kind = Kind::Done;
    std::string message;  // what the work threw (Failed), else empty
    std::string stop;     // the system's word for what stopped it (Stopped)
};

// Runs `work` in a child process under `limits`. What it throws (its what(),
// or "out of memory" for std::bad_alloc) comes back as the message of a
// Failed end. Throws the system's reason when no child can be started.
TChildEnd RunInChild(const std::function<void()>& work, const TChildLimits& limits, const std::string& outOfMemory);

// A shared library loaded by its file name, and its symbols; nullptr (and
// the system's reason in `error`) when it cannot be loaded.
void* LoadSharedLibrary(const std::string& name, std::string& error);
void* SharedLibrarySymbol(void* library, const char* symbol);

// A symbol of the very library that holds `address` (not whichever object
// of the process defines the name first); nullptr where there is none.
void* SymbolBeside(const void* address, const char* symbol);

}  // namespace pixvane
