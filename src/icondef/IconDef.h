// The Windows icon file (.ICO): directory, entries and images, written and
// read byte for byte, plus the tables that give the slot grid's rows and
// columns their meaning.
//
// Writing: construct a TIconFileHeader; for each icon call AddIcon, then
// SetFormat(column, row) on the entry and InitFromEntry(entry) on the image,
// fill Palette, XorBits and AndBits in place; then SaveToStream.
// Reading: construct a TIconFileHeader and call LoadFromStream. Every size
// taken from the file is checked against the bytes the stream still holds
// before anything is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileStream.h"
#include "core/Stream.h"

namespace pixvane {

// What a rendition is made into; the number names its work file
// ("tmpdest48_7.png").
enum ConversionKind : std::uint8_t {
    kindNone = 0,  // element 0 of the tables below
    kindMask = 1,
    kind16 = 2,
    kind256 = 3,
    kindNoAlpha = 6,
    kindAlpha = 7,
};

constexpr int SlotRows = 5;
constexpr int SlotColumns = 4;
constexpr int IconRows = 4;  // rows 1 to 4 become icons; row 5 is the mask row
constexpr int MaskRow = 5;

// Indexed from 1, as the grid's rows and columns are; element 0 is unused.
constexpr std::array<ConversionKind, 6> IconKinds{kindNone, kindAlpha, kindNoAlpha, kind256, kind16, kindMask};
constexpr std::array<std::int32_t, 6> IconBitCounts{0, 32, 24, 8, 4, 1};
constexpr std::array<std::int32_t, 6> IconColorCounts{0, 0, 0, 256, 16, 2};
constexpr std::array<std::int32_t, 5> IconSizes{0, 48, 32, 24, 16};

// Bytes of one bitmap row: width x bitCount bits made whole bytes and raised
// to a multiple of 4. Signed 32-bit, truncating division, as in the format's
// own definition; throws "Integer overflow" when the result leaves 32 bits.
std::int32_t AlignedRowSize(std::int32_t width, std::int32_t bitCount);

struct BITMAPINFOHEADER {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

class TIconEntry {
public:
    std::uint8_t bWidth = 0;
    std::uint8_t bHeight = 0;
    std::uint8_t bColorCount = 0;
    std::uint8_t bReserved = 0;
    std::uint16_t wPlanes = 1;
    std::uint16_t wBitCount = 0;
    std::uint32_t dwBytesInRes = 0;
    std::uint32_t dwImageOffset = 0;

    // Fills every field but dwImageOffset for the slot in that column (1-4)
    // and row (1-5).
    void SetFormat(int column, int row);
    // The same for an image of size pixels square (1 to 256) in that row.
    void SetFormatOfSize(int size, int row);
    void SaveToStream(TStream& stream) const;
    void LoadFromStream(TStream& stream);
};

class TIconObject {
public:
    std::int32_t ColorCount = 0;
    std::int32_t XorSize = 0;
    std::int32_t AndSize = 0;
    const TIconEntry* Entry = nullptr;  // not owned
    BITMAPINFOHEADER Header;
    std::vector<std::uint32_t> Palette;  // blue, green, red, 0 from the low byte up
    std::vector<std::uint8_t> XorBits;   // rows bottom-up
    std::vector<std::uint8_t> AndBits;   // rows bottom-up, 1 = transparent
    // A whole PNG file, for an image stored as PNG (as Windows reads them
    // since Vista): then it is the whole block, and the header, palette and
    // bit buffers are unused.
    std::vector<std::uint8_t> Png;

    // Links the image to its entry, sets the header and sizes from it and
    // allocates zero-filled buffers.
    void InitFromEntry(const TIconEntry& entry);
    // Makes the image a PNG one and sets its entry: size (256 written as 0),
    // 32 bits, dwBytesInRes the PNG's length.
    void InitFromPng(TIconEntry& entry, int size, std::vector<std::uint8_t> png);
    void SaveToStream(TStream& stream) const;
    // Reads one image block described by Entry, which must be set: a block
    // that starts with the PNG signature is read whole into Png.
    void LoadFromStream(TStream& stream);
};

class TIconFileHeader {
public:
    std::uint16_t idReserved = 0;
    std::uint16_t idType = 1;
    std::uint16_t idCount = 0;
    std::vector<std::unique_ptr<TIconEntry>> Entries;
    std::vector<std::unique_ptr<TIconObject>> Images;

    // Appends one icon; throws when the file already holds 65535.
    std::pair<TIconEntry*, TIconObject*> AddIcon();
    // Writes the whole file and sets every entry's dwImageOffset.
    void SaveToStream(TStream& stream);
    // Reads a whole file into a newly constructed header: each image from
    // its entry's dwImageOffset, wherever it lies; an offset outside the
    // file is "Stream read error".
    void LoadFromStream(TStream& stream);
};

// What a TFormatError of the icon readers means, in plain words: "the icon
// file is damaged: it ends before the images it announces", ...
std::string DamagedIconMessage(const TFormatError& error);

// Bytes of an icon file read at most: a full set of PNG images is a few MB.
inline constexpr std::uint64_t MaxIconFileBytes = 64u << 20;

// Reads a whole icon file (into a TIconFileHeader or a TIcnsFile) of at
// most MaxIconFileBytes; throws "an icon file of more than 64 MB is not
// read", DamagedIconMessage for one that does not hold what it announces,
// or the stream's own failure.
template <typename Model> void LoadIconFile(const std::string& file, Model& model) {
    TFileStream stream(file, TFileStream::Mode::OpenRead);
    if (stream.Remaining() > MaxIconFileBytes) throw std::runtime_error("an icon file of more than 64 MB is not read");
    try {
        model.LoadFromStream(stream);
    } catch (const TFormatError& e) {
        throw std::runtime_error(DamagedIconMessage(e));
    }
}

// Pixels of a side as an entry stores it: 0 stands for 256.
int EntrySide(std::uint8_t stored);

// Palette length of an image: bColorCount if set, 256 for 8 bits, else 0.
std::int32_t PaletteLength(const TIconEntry& entry);

}  // namespace pixvane
