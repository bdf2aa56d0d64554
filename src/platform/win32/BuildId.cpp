#include "platform/BuildId.h"
#include "platform/win32/Windows.h"

#include <cstdio>

namespace pixvane {

// A Windows program carries no GNU build identity: its header's link time,
// size and checksum tell one build from another.
std::string BuildId(const void* address) {
    HMODULE module = nullptr;
    if (address) {
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR>(address), &module))
            return "";
    } else {
        module = GetModuleHandleW(nullptr);
    }
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    char id[64];
    std::snprintf(id, sizeof id, "%08lx%08lx%08lx", static_cast<unsigned long>(nt->FileHeader.TimeDateStamp),
                  static_cast<unsigned long>(nt->OptionalHeader.SizeOfImage),
                  static_cast<unsigned long>(nt->OptionalHeader.CheckSum));
    return id;
}

}  // namespace pixvane
