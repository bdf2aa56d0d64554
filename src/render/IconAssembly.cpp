/*
 * Builds the entries and images of an icon file in memory. AddSlotIcon turns a column into a size
 * and hands over to AddSizedIcon, which checks the slot's PNG and the mask bitmap, appends an
 * entry with its image, copies in palette, pixels and mask, and last blackens what the mask
 * covers. The pictures are read from their last row up, because the icon's pixel and mask buffers
 * both start with the bottom row. Apart from that path, images can be encoded as PNG, copied from
 * another header or sorted, and each entry stays paired with its image by index.
 */
#include "render/IconAssembly.h"

#include "picture/SmallPng.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

namespace pixvane {

namespace {

const char* const RowCaptions[] = {"", "XP Style", "24 bits", "8 bits", "4 bits", "Mask"};

std::string SlotName(int row, int size) {
    return std::string("\"") + RowCaptions[row] + "\" " + std::to_string(size) + "x" + std::to_string(size);
}

// The slot's PNG picture, when it has the size and layout its row needs.
const TPngImage& SlotPng(const TPicture& picture, int row, int size) {
    const TPngImage* png = picture.Png();
    // Tested before the layout, so that an empty slot gets its own message and not the one about a
    // wrong picture.
    if (picture.Empty())
        throw std::runtime_error("The " + SlotName(row, size) + " slot is ticked but holds no picture");
    // Rows 1 and 2 both need a 24-bit PNG, since alpha is not counted in these bits; what sets row
    // 1 apart is that it must also have alpha.
    const int bits = row <= 2 ? 24 : IconBitCounts[row];
    if (!png || png->Width() != size || png->Height() != size || png->BitsPerPixel() != bits ||
        (row == 1 && !png->HasAlpha()))
        throw std::runtime_error("The " + SlotName(row, size) + " slot does not hold a " +
                                 std::to_string(IconBitCounts[row]) + "-bit picture of " + std::to_string(size) +
                                 " pixels: create the icons again");
    return *png;
}

// The mask slot's bitmap. An empty slot has no rows to give.
const TBitmap& MaskBitmap(const TPicture& picture, int size) {
    const TBitmap* bitmap = picture.Bitmap();
    if (!bitmap) throw std::runtime_error("Scan line index out of range");
    // FillImage copies a whole mask row for `size` pixels, so a narrower bitmap is refused.
    if (bitmap->BitCount() != 1 || bitmap->Width() < size)
        throw std::runtime_error("The " + SlotName(MaskRow, size) + " slot does not hold a one-bit mask of " +
                                 std::to_string(size) + " pixels: create the icons again");
    return *bitmap;
}

// The leftmost pixel is a byte's highest bit: x = 10 is in byte 1, under 0x80 >> 2 = 0x20.
bool MaskBitSet(const TIconObject& image, int rowFromBottom, int x, int maskRowSize) {
    return image.AndBits[std::size_t(rowFromBottom) * maskRowSize + x / 8] & (0x80 >> (x % 8));
}

// Windows draws a 24-, 8- or 4-bit icon as (screen AND mask) XOR image, so
// only black leaves the screen as it is where the mask is set.
void BlackUnderMask(TIconObject& image, int size, int bits, int row) {
    std::uint32_t black = 0;
    if (bits <= 8) {
        // Palette pixels hold an index, so black must be found in the palette that FillImage has
        // stored. Only an entry with all four bytes zero matches.
        const auto it = std::find(image.Palette.begin(), image.Palette.end(), 0u);
        if (it == image.Palette.end())
            throw std::runtime_error("The " + SlotName(row, size) + " picture has no black among its colours");
        black = static_cast<std::uint32_t>(it - image.Palette.begin());
    }
    const int maskRowSize = AlignedRowSize(size, 1), rowSize = AlignedRowSize(size, bits);
    for (int y = 0; y < size; ++y) {
        std::uint8_t* xorRow = image.XorBits.data() + std::size_t(y) * rowSize;
        for (int x = 0; x < size; ++x) {
            if (!MaskBitSet(image, y, x, maskRowSize)) continue;
            if (bits == 24) {
                xorRow[3 * x] = xorRow[3 * x + 1] = xorRow[3 * x + 2] = 0;
            } else if (bits == 8) {
                xorRow[x] = static_cast<std::uint8_t>(black);
            } else {
                // Two pixels share a byte, the even x in the high half. With black at index 3, an
                // even x turns 0x7a into 0x3a and leaves its neighbour's a alone.
                const int shift = x % 2 ? 0 : 4;
                xorRow[x / 2] = static_cast<std::uint8_t>((xorRow[x / 2] & ~(0xf << shift)) | black << shift);
            }
        }
    }
}

void FillImage(TIconObject& image, const TPngImage& png, const TBitmap& mask, int bits, int size) {
    const auto table = png.ColorTable();
    // Four table bytes make one number, the first byte lowest: 0x10, 0x20, 0x30, 0 become
    // 0x00302010.
    for (int i = 0; i < image.ColorCount; ++i)
        image.Palette[i] = table[4 * i] | table[4 * i + 1] << 8 | table[4 * i + 2] << 16 | std::uint32_t(table[4 * i + 3]) << 24;
    std::size_t k = 0;
    for (int y = size - 1; y >= 0; --y) {
        const auto colors = png.ColorRow(y);
        if (bits == 32) {
            const auto alpha = png.AlphaRow(y);
            // The PNG gives colours and alpha in separate rows; here they are woven into four
            // bytes a pixel. k runs on across rows, so each one follows the last.
            for (int x = 0; x < AlignedRowSize(size, 32) / 4; ++x, k += 4) {
                std::copy_n(colors.begin() + 3 * x, 3, image.XorBits.begin() + k);
                image.XorBits[k + 3] = alpha[x];
            }
        } else {
            const int rowSize = AlignedRowSize(size, bits);
            std::copy_n(colors.begin(), rowSize, image.XorBits.begin() + k);
            k += rowSize;
        }
    }
    const int maskRowSize = AlignedRowSize(size, 1);
    std::size_t j = 0;
    for (int y = size - 1; y >= 0; --y, j += maskRowSize)
        std::copy_n(mask.ScanLine(y).begin(), maskRowSize, image.AndBits.begin() + j);
}

}  // namespace


void AddSlotIcon(TIconFileHeader& header, int row, int column, const TPicture& slot, const TPicture& mask) {
    AddSizedIcon(header, row, IconSizes.at(column), slot, mask);
}

void AddSizedIcon(TIconFileHeader& header, int row, int size, const TPicture& slot, const TPicture& mask) {
    // Both checks come before AddIcon, so a picture they refuse leaves header unchanged.
    const TPngImage& png = SlotPng(slot, row, size);
    const TBitmap& bitmap = MaskBitmap(mask, size);
    auto [entry, image] = header.AddIcon();
    entry->SetFormatOfSize(size, row);
    // The image takes its layout from the entry, so the format must be set first. FillImage then
    // writes into the buffers without growing them.
    image->InitFromEntry(*entry);
    const int bits = entry->wBitCount;
    FillImage(*image, png, bitmap, bits, size);
    // Must follow FillImage, whose palette and mask bits it reads.
    if (bits != 32) BlackUnderMask(*image, size, bits, row);
}

std::vector<std::uint8_t> IconPng(const TPicture& rendition, bool inIconFile, TPngEffort effort) {
    if (rendition.Empty()) throw std::logic_error("no rendition to store");
    return EncodePngImage(rendition.Graphic()->Display(), inIconFile, effort);
}

void CopyIcon(TIconFileHeader& header, const TIconFileHeader& from, std::size_t index) {
    auto [entry, image] = header.AddIcon();
    *entry = *from.Entries.at(index);
    *image = *from.Images.at(index);
    // Copying the image also copied its pointer to the entry in `from`; it must point to the entry
    // in this header.
    image->Entry = entry;
}

int ImageBits(const TIconObject& image) {
    if (!image.Png.empty()) return 32;
    return image.Header.biBitCount;
}

void OrderImages(TIconFileHeader& header) {
    std::vector<std::size_t> order(header.Images.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&header](std::size_t i) {
        const TIconEntry& entry = *header.Entries[i];
        const TIconObject& image = *header.Images[i];
        // Tuples compare from left to right and false sorts before true, so PNG images lead; the
        // minus signs put larger numbers first. A 32-bit image of 16 pixels thus comes before a
        // 24-bit one of 48.
        return std::tuple(image.Png.empty(), -ImageBits(image), -EntrySide(entry.bWidth), -EntrySide(entry.bHeight));
    };
    std::stable_sort(order.begin(), order.end(), [&key](std::size_t a, std::size_t b) { return key(a) < key(b); });
    // Only the owning pointers move, not the objects, so each image's Entry pointer stays valid.
    // The sort must be over by now, since its key reads through the pointers moved out here.
    std::vector<std::unique_ptr<TIconEntry>> entries;
    std::vector<std::unique_ptr<TIconObject>> images;
    for (std::size_t i : order) {
        entries.push_back(std::move(header.Entries[i]));
        images.push_back(std::move(header.Images[i]));
    }
    header.Entries = std::move(entries);
    header.Images = std::move(images);
}

}  // namespace pixvane
