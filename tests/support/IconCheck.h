// Reading back what "Save Icon File..." wrote, and what each slot holds.
#pragma once

#include <functional>

#include "icondef/IconDef.h"
#include "support/TestSupport.h"

namespace pixvane::test {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// The colour a slot of rows 1 to 4 shows at (x, y), through the views.
Rgba SlotColor(const TPngImage& png, int x, int y);
// The mask slot's bit at (x, y): true where the icon is transparent.
bool SlotMask(const TBitmap& mask, int x, int y);

// Where a reader's straight RGBA pixels of a size x size picture differ
// from what is expected: alpha everywhere, colour where it is not fully
// transparent. Empty when they do not.
std::string FirstDifference(int size, const std::vector<std::uint8_t>& rgba,
                            const std::function<Rgba(int x, int y)>& expected);

// The icon file read with the program's own reader.
TIconFileHeader ReadIcon(const std::string& file);

// One image of an .ico file as its bytes hold it, read without the
// program's reader: entry fields and the stored block.
struct StoredImage {
    int width = 0, height = 0, bits = 0;
    bool png = false;
    std::vector<std::uint8_t> block;
    bool operator==(const StoredImage&) const = default;
};
std::vector<StoredImage> StoredImages(const std::vector<std::uint8_t>& ico);

// (row, column) of the slot that entry i of a file with every slot
// ticked comes from.
inline std::pair<int, int> SlotOfEntry(int i) { return {i / 4 + 1, i % 4 + 1}; }

}  // namespace pixvane::test
