#include "platform/Memory.h"
#include "platform/win32/Windows.h"

#include <malloc.h>

#include <cerrno>
#include <cstdint>

namespace pixvane {

void* MapPages(std::size_t bytes, std::size_t alignment) {
    // The system's blocks start at 64 KB boundaries; a larger alignment is
    // found in a block reserved that much larger, given back, and taken
    // again at the aligned address (tried again if another took it first).
    for (int attempt = 0; attempt < 8; ++attempt) {
        void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (!block) return nullptr;
        if (reinterpret_cast<std::uintptr_t>(block) % alignment == 0) return block;
        VirtualFree(block, 0, MEM_RELEASE);
        void* wider = VirtualAlloc(nullptr, bytes + alignment, MEM_RESERVE, PAGE_NOACCESS);
        if (!wider) return nullptr;
        const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(wider) + alignment - 1) / alignment * alignment;
        VirtualFree(wider, 0, MEM_RELEASE);
        if (void* at = VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
            return at;
    }
    return nullptr;
}

void UnmapPages(void* block, std::size_t) { VirtualFree(block, 0, MEM_RELEASE); }

void MayDropPages(void* block, std::size_t bytes) { VirtualAlloc(block, bytes, MEM_RESET, PAGE_READWRITE); }

void* AllocateAligned(std::size_t bytes, std::size_t alignment) {
    void* block = ::_aligned_malloc(bytes ? bytes : 1, alignment);
    if (!block) errno = ENOMEM;
    return block;
}

void FreeAligned(void* block) { ::_aligned_free(block); }

}  // namespace pixvane
