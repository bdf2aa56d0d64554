#include "magick/PixelMemory.h"

#include "magick/MagickApi.h"
#include "platform/Memory.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

// The library keeps each picture's pixels in one aligned block, which it
// clears or fills as soon as it has it. A picture of many megapixels on
// ordinary pages costs tens of thousands of page faults each time it is
// decoded or copied, which on a virtual machine is a good part of the
// time; on large pages it costs a few hundred. Smaller blocks go where the
// library would put them itself.
//
// The last block given back is kept for the next request of its length:
// clearing memory that is already there costs a tenth of first touching
// fresh pages (the library asks afresh for a picture's copy of the same
// size, and for its 128 MB dither table on every colour reduction). A kept
// block is handed out cleared, as fresh pages are, and the system may take
// its pages back meanwhile.

namespace pixvane {

namespace {

constexpr std::size_t LargePage = std::size_t(2) << 20;
constexpr std::size_t MappedFrom = 4 * LargePage;

std::mutex& MappedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<void*, std::size_t>& Mapped() {
    static auto* blocks = new std::unordered_map<void*, std::size_t>;  // outlives every static picture
    return *blocks;
}

struct KeptBlock {
    void* block = nullptr;
    std::size_t length = 0;
};

KeptBlock& Kept() {
    static KeptBlock kept;  // under MappedMutex()
    return kept;
}

// The kept block when it has that length, else nothing; a kept block of
// another length is unmapped before a new block is mapped.
void* TakeKeptBlock(std::size_t length) {
    KeptBlock taken;
    bool fits = false;
    {
        std::lock_guard lock(MappedMutex());
        taken = std::exchange(Kept(), KeptBlock{});
        if (taken.block && taken.length == length) {
            try {
                Mapped().emplace(taken.block, length);
                fits = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (fits) return std::memset(taken.block, 0, length);
    if (taken.block) UnmapPages(taken.block, taken.length);
    return nullptr;
}

void* MapOnLargePages(std::size_t size) {
    const std::size_t length = (size + LargePage - 1) / LargePage * LargePage;
    if (void* block = TakeKeptBlock(length)) return block;
    void* block = MapPages(length, LargePage);
    if (!block) return nullptr;
    try {
        std::lock_guard lock(MappedMutex());
        Mapped().emplace(block, length);
    } catch (const std::bad_alloc&) {
        UnmapPages(block, length);
        return nullptr;
    }
    return block;
}

void* AcquireBlock(const std::size_t size, const std::size_t alignment) {
    if (size >= MappedFrom && alignment <= LargePage)
        if (void* block = MapOnLargePages(size)) return block;
    return AllocateAligned(size, alignment);
}

void RelinquishBlock(void* block) {
    if (!block) return;
    KeptBlock given{block, 0}, older;
    {
        std::lock_guard lock(MappedMutex());
        if (auto it = Mapped().find(block); it != Mapped().end()) {
            given.length = it->second;
            Mapped().erase(it);
            // Before another thread can take it: pages written after this
            // stay as written.
            MayDropPages(block, given.length);
            older = std::exchange(Kept(), given);
        }
    }
    if (!given.length) return FreeAligned(block);
    if (older.block) UnmapPages(older.block, older.length);
}

}  // namespace

void KeepPixelsOnLargePages() { SetMagickAlignedMemoryMethods(AcquireBlock, RelinquishBlock); }

}  // namespace pixvane
