// Memory straight from the system, for the blocks the size of a picture.
#pragma once

#include <cstddef>

namespace pixvane {

// Zeroed pages, `bytes` long (a multiple of `alignment`), starting at a
// multiple of `alignment` (a power of two, the page size at least), on
// large pages where the system has them; nullptr when there is no room.
void* MapPages(std::size_t bytes, std::size_t alignment);
void UnmapPages(void* block, std::size_t bytes);

// The system may take the pages back until they are written again (then
// they read as zero, or as they were).
void MayDropPages(void* block, std::size_t bytes);

// A block of `bytes` at a multiple of `alignment` (a power of two) from the
// heap, freed by FreeAligned; nullptr (errno set) when there is no room.
void* AllocateAligned(std::size_t bytes, std::size_t alignment);
void FreeAligned(void* block);

}  // namespace pixvane
