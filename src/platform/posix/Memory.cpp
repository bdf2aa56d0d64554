/*
 * Hands out memory in two ways: pages mapped from the kernel, given back with their size, and
 * aligned heap blocks, given back by pointer alone.
 */
#include "platform/Memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace pixvane {

void* MapPages(std::size_t bytes, std::size_t alignment) {
    // Mapped an alignment larger, then trimmed to its boundary.
    const std::size_t extra = alignment > 4096 ? alignment : 0;
    void* mapped = ::mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // Rounds up to a boundary: with 2 MiB alignment, a start at 5 MiB becomes 6 MiB, leaving 1 MiB
    // to unmap in front and 1 MiB behind.
    const std::uintptr_t aligned = extra ? (start + alignment - 1) / alignment * alignment : start;
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::uintptr_t end = start + bytes + extra; end > aligned + bytes)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

void UnmapPages(void* block, std::size_t bytes) { ::munmap(block, bytes); }

// The range stays mapped, but its old contents may be lost until written anew.
void MayDropPages(void* block, std::size_t bytes) { ::madvise(block, bytes, MADV_FREE); }

void* AllocateAligned(std::size_t bytes, std::size_t alignment) {
    void* block = nullptr;
    // posix_memalign returns its error rather than setting errno, so it is copied there.
    if (const int error = ::posix_memalign(&block, alignment, bytes); error != 0) {
        errno = error;
        return nullptr;
    }
    return block;
}

void FreeAligned(void* block) { std::free(block); }

}  // namespace pixvane
