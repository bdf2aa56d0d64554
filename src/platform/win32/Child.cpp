#include "platform/Child.h"
#include "platform/win32/Windows.h"

#include <stdexcept>

namespace pixvane {

using namespace win32;

TChildEnd RunInChild(const std::function<void()>&, const TChildLimits&, const std::string&) {
    // Windows starts no copy of a running process: work that needs a
    // bounded child is not done in this build.
    throw std::runtime_error("this build for Windows does not run such work in a child process");
}

void* LoadSharedLibrary(const std::string& name, std::string& error) {
    HMODULE library = LoadLibraryExW(Wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!library) {
        const DWORD code = GetLastError();
        error = "the system's error " + std::to_string(code);
    }
    return reinterpret_cast<void*>(library);
}

void* SharedLibrarySymbol(void* library, const char* symbol) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), symbol));
}

// The library is linked into the program, which exports nothing: none.
void* SymbolBeside(const void*, const char*) { return nullptr; }

}  // namespace pixvane
