/*
 * Turns icon files into directory entries and image blocks and back, field by field in
 * little-endian order. TIconFileHeader owns the entries and images as parallel lists, and each
 * image points to its entry, whose depth, colour count and byte count decide how its block is laid
 * out. When writing, an entry is formatted first, the image is sized from it, and offsets are
 * assigned only while the directory is saved. When reading, the whole directory comes first, then
 * each image is parsed from its own offset.
 */
#include "icondef/IconDef.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace pixvane {

namespace {

// Callers compute in 64 bits and narrow here, so a size built from a file's numbers throws instead
// of wrapping into a small or negative one.
std::int32_t CheckedInt32(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw TFormatError(TFormatError::Kind::Overflow);
    return static_cast<std::int32_t>(value);
}

// The fields add up to 40 bytes, the figure the size sums below use; ReadHeader must keep the same
// order and widths.
void WriteHeader(TStream& s, const BITMAPINFOHEADER& h) {
    WriteLE(s, h.biSize);
    WriteLE(s, h.biWidth);
    WriteLE(s, h.biHeight);
    WriteLE(s, h.biPlanes);
    WriteLE(s, h.biBitCount);
    WriteLE(s, h.biCompression);
    WriteLE(s, h.biSizeImage);
    WriteLE(s, h.biXPelsPerMeter);
    WriteLE(s, h.biYPelsPerMeter);
    WriteLE(s, h.biClrUsed);
    WriteLE(s, h.biClrImportant);
}

BITMAPINFOHEADER ReadHeader(TStream& s) {
    BITMAPINFOHEADER h;
    h.biSize = ReadLE<std::uint32_t>(s);
    h.biWidth = ReadLE<std::int32_t>(s);
    h.biHeight = ReadLE<std::int32_t>(s);
    h.biPlanes = ReadLE<std::uint16_t>(s);
    h.biBitCount = ReadLE<std::uint16_t>(s);
    h.biCompression = ReadLE<std::uint32_t>(s);
    h.biSizeImage = ReadLE<std::uint32_t>(s);
    h.biXPelsPerMeter = ReadLE<std::int32_t>(s);
    h.biYPelsPerMeter = ReadLE<std::int32_t>(s);
    h.biClrUsed = ReadLE<std::uint32_t>(s);
    h.biClrImportant = ReadLE<std::uint32_t>(s);
    return h;
}

// Reads count bytes into a buffer allocated only once the stream is known
// to hold them, so a short file cannot make us allocate what it announces.
template <typename T> void ReadArray(TStream& s, std::vector<T>& out, std::int64_t count, std::size_t unit) {
    // unit is the bytes one element takes in the file, so 256 palette colours need 1024 bytes left
    // in the stream.
    if (static_cast<std::uint64_t>(count) * unit > s.Remaining()) throw TFormatError(TFormatError::Kind::ReadPastEnd);
    out.assign(static_cast<std::size_t>(count), T{});
    if (unit == 1) {
        s.ReadBuffer(out.data(), out.size());
    } else {
        for (auto& v : out) v = ReadLE<T>(s);
    }
}

}  // namespace

// A 24-pixel mask row is 24 bits, thus 3 bytes, raised to 4; a 48-pixel row at 32 bits is 192
// bytes and stays so.
std::int32_t AlignedRowSize(std::int32_t width, std::int32_t bitCount) {
    std::int32_t p = CheckedInt32(std::int64_t(width) * bitCount);
    std::int32_t r = p / 8;
    if (p % 8 != 0) r = r + 1;
    if (r % 4 != 0) r = CheckedInt32((std::int64_t(r) / 4 + 1) * 4);
    return r;
}

// A count of 256 does not fit the byte and is stored as 0, so the depth of 8 tells it from an
// image without a palette.
std::int32_t PaletteLength(const TIconEntry& entry) {
    if (entry.bColorCount != 0) return entry.bColorCount;
    return entry.wBitCount == 8 ? 256 : 0;
}

// Column 0 passes the table lookup as size 0 and is then refused by the range check; columns above
// 4 throw from at().
void TIconEntry::SetFormat(int column, int row) { SetFormatOfSize(IconSizes.at(column), row); }

void TIconEntry::SetFormatOfSize(int size, int row) {
    if (size < 1 || size > 256) throw std::invalid_argument("an icon image is 1 to 256 pixels square");
    bWidth = bHeight = static_cast<std::uint8_t>(size);  // 256 is written as 0
    const std::int32_t n = IconColorCounts.at(row);
    bColorCount = static_cast<std::uint8_t>(n);
    bReserved = 0;
    wPlanes = 1;
    wBitCount = static_cast<std::uint16_t>(IconBitCounts.at(row));
    // Uses n rather than bColorCount, which is 0 for 256 colours. At 16 pixels and 8 bits: (16 +
    // 4) * 16 + 40 + 1024 = 1384 bytes.
    dwBytesInRes = static_cast<std::uint32_t>(
        (AlignedRowSize(size, wBitCount) + AlignedRowSize(size, 1)) * size + 40 + 4 * n);
}

std::string DamagedIconMessage(const TFormatError& error) {
    switch (error.kind()) {
    case TFormatError::Kind::ReadPastEnd:
        return "the icon file is damaged: it ends before the images it announces";
    case TFormatError::Kind::RangeCheck:
        return "the icon file is damaged: an image's sizes do not fit together";
    case TFormatError::Kind::Overflow:
        return "the icon file is damaged: an image announces sizes no file can hold";
    }
    return error.what();
}

int EntrySide(std::uint8_t stored) { return stored == 0 ? 256 : stored; }

// Exactly 16 bytes, which the offset arithmetic in TIconFileHeader counts on.
void TIconEntry::SaveToStream(TStream& s) const {
    WriteLE(s, bWidth);
    WriteLE(s, bHeight);
    WriteLE(s, bColorCount);
    WriteLE(s, bReserved);
    WriteLE(s, wPlanes);
    WriteLE(s, wBitCount);
    WriteLE(s, dwBytesInRes);
    WriteLE(s, dwImageOffset);
}

void TIconEntry::LoadFromStream(TStream& s) {
    bWidth = ReadLE<std::uint8_t>(s);
    bHeight = ReadLE<std::uint8_t>(s);
    bColorCount = ReadLE<std::uint8_t>(s);
    bReserved = ReadLE<std::uint8_t>(s);
    wPlanes = ReadLE<std::uint16_t>(s);
    wBitCount = ReadLE<std::uint16_t>(s);
    dwBytesInRes = ReadLE<std::uint32_t>(s);
    dwImageOffset = ReadLE<std::uint32_t>(s);
}

// Keeps the address of the entry, which must already be formatted and must outlive the image.
void TIconObject::InitFromEntry(const TIconEntry& entry) {
    Entry = &entry;
    const int width = EntrySide(entry.bWidth), height = EntrySide(entry.bHeight);
    Header.biWidth = width;
    // The header counts the rows of the colour bitmap and of the mask together, so a 48-pixel
    // image announces 96; LoadFromStream halves it again.
    Header.biHeight = 2 * height;
    Header.biBitCount = entry.wBitCount;
    ColorCount = PaletteLength(entry);
    Palette.assign(static_cast<std::size_t>(ColorCount), 0);
    Header.biClrUsed = Header.biClrImportant = static_cast<std::uint32_t>(ColorCount);
    XorSize = AlignedRowSize(width, entry.wBitCount) * height;
    AndSize = AlignedRowSize(width, 1) * height;
    Header.biSizeImage = static_cast<std::uint32_t>(XorSize + AndSize);
    XorBits.assign(static_cast<std::size_t>(XorSize), 0);
    AndBits.assign(static_cast<std::size_t>(AndSize), 0);
}

// The bytes are not compared with size, so the caller must pass the PNG's real side. They must not
// be empty either, as SaveToStream knows a PNG image by Png holding something.
void TIconObject::InitFromPng(TIconEntry& entry, int size, std::vector<std::uint8_t> png) {
    if (size < 1 || size > 256 || png.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("a PNG image of an icon is 1 to 256 pixels square");
    entry.bWidth = entry.bHeight = static_cast<std::uint8_t>(size == 256 ? 0 : size);
    entry.bColorCount = entry.bReserved = 0;
    entry.wPlanes = 1;
    entry.wBitCount = 32;
    entry.dwBytesInRes = static_cast<std::uint32_t>(png.size());
    Entry = &entry;
    Png = std::move(png);
}

void TIconObject::SaveToStream(TStream& s) const {
    if (!Png.empty()) {
        s.WriteBuffer(Png.data(), Png.size());
        return;
    }
    // Header, palette, colour rows and mask must together come to the entry's dwBytesInRes, or the
    // offsets of later images would be wrong; the buffers are therefore filled in place, not
    // resized.
    WriteHeader(s, Header);
    for (std::uint32_t value : Palette) WriteLE(s, value);
    s.WriteBuffer(XorBits.data(), XorBits.size());
    s.WriteBuffer(AndBits.data(), AndBits.size());
}

void TIconObject::LoadFromStream(TStream& s) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t head[40];
    // Eight bytes are enough to tell a PNG from a bitmap header. The stream is not rewound, so
    // both branches reuse them from head.
    s.ReadBuffer(head, 8);
    if (std::equal(head, head + 8, signature)) {
        // The signature is already read and counts towards dwBytesInRes; a smaller figure would
        // make the remaining count negative.
        if (Entry->dwBytesInRes < 8) throw TFormatError(TFormatError::Kind::RangeCheck);
        ReadArray(s, Png, std::int64_t(Entry->dwBytesInRes) - 8, 1);
        Png.insert(Png.begin(), head, head + 8);
        return;
    }
    s.ReadBuffer(head + 8, 32);
    TMemoryStream header(std::vector<std::uint8_t>(head, head + 40));
    Header = ReadHeader(header);
    ColorCount = PaletteLength(*Entry);
    ReadArray(s, Palette, ColorCount, 4);
    const std::int64_t xorSize =
        std::int64_t(AlignedRowSize(Header.biWidth, Header.biBitCount)) * Header.biHeight / 2;
    XorSize = CheckedInt32(xorSize);
    // The mask gets whatever the entry's byte count leaves over. For 48 pixels at 32 bits with
    // 9640 bytes: the colour rows take 192 * 96 / 2 = 9216, the header 40, and 384 remain. A
    // negative rest means the sizes contradict each other.
    AndSize = CheckedInt32(std::int64_t(Entry->dwBytesInRes) - XorSize - 40 - 4 * std::int64_t(ColorCount));
    if (XorSize < 0 || AndSize < 0) throw TFormatError(TFormatError::Kind::RangeCheck);
    // Checks both buffers together, so a short block fails before either is allocated.
    if (std::uint64_t(XorSize) + std::uint64_t(AndSize) > s.Remaining())
        throw TFormatError(TFormatError::Kind::ReadPastEnd);
    ReadArray(s, XorBits, XorSize, 1);
    ReadArray(s, AndBits, AndSize, 1);
}

std::pair<TIconEntry*, TIconObject*> TIconFileHeader::AddIcon() {
    // Tested before the increment, which would wrap the 16-bit count to 0.
    if (idCount == std::numeric_limits<std::uint16_t>::max())
        throw std::runtime_error("An icon file holds at most 65535 images");
    ++idCount;
    // Held by pointer so that the addresses returned, and the images' links to their entries, stay
    // valid as the lists grow.
    Entries.push_back(std::make_unique<TIconEntry>());
    Images.push_back(std::make_unique<TIconObject>());
    return {Entries.back().get(), Images.back().get()};
}

void TIconFileHeader::SaveToStream(TStream& s) {
    // Nothing is written of an icon that no reader of icons here would take
    // back (an edit that keeps many large images, say).
    std::uint64_t total = 6 + 16u * std::uint64_t(idCount);
    for (std::size_t i = 0; i < idCount; ++i) total += Entries[i]->dwBytesInRes;
    if (total > MaxIconFileBytes) throw std::runtime_error("an icon file of more than 64 MB cannot be written");
    WriteLE(s, idReserved);
    WriteLE(s, idType);
    WriteLE(s, idCount);
    // Image data starts right after the directory: with two images the first lies at 38, and if it
    // takes 1384 bytes the second lies at 1422.
    std::uint32_t offset = 6 + 16u * idCount;
    for (std::size_t i = 0; i < idCount; ++i) {
        Entries[i]->dwImageOffset = offset;
        Entries[i]->SaveToStream(s);
        offset += Entries[i]->dwBytesInRes;
    }
    // Same order as the directory loop, since the offsets assume blocks stored back to back.
    for (std::size_t i = 0; i < idCount; ++i) Images[i]->SaveToStream(s);
}

void TIconFileHeader::LoadFromStream(TStream& s) {
    idReserved = ReadLE<std::uint16_t>(s);
    idType = ReadLE<std::uint16_t>(s);
    idCount = ReadLE<std::uint16_t>(s);
    Entries.clear();
    Images.clear();
    Entries.resize(idCount);
    Images.resize(idCount);
    for (std::size_t i = 0; i < idCount; ++i) {
        Entries[i] = std::make_unique<TIconEntry>();
        Images[i] = std::make_unique<TIconObject>();
        Entries[i]->LoadFromStream(s);
        // The image's LoadFromStream takes its byte count and palette length from this link.
        Images[i]->Entry = Entries[i].get();
    }
    // Each image where its entry says, whatever the order or the gaps
    // between them: the rest of the file is read once, and each image read
    // from its offset on, as far as the file goes.
    const std::uint64_t directory = 6 + 16 * std::uint64_t(idCount);
    std::vector<std::uint8_t> rest;
    ReadArray(s, rest, std::int64_t(s.Remaining()), 1);
    // Entries may point into one image, and each copies what it claims:
    // together they claim at most the file and a little more, checked
    // before any is copied.
    constexpr std::uint64_t SharedBytes = 16u << 20;
    std::uint64_t claimed = 0;
    for (std::size_t i = 0; i < idCount; ++i)
        claimed += std::min<std::uint64_t>(Entries[i]->dwBytesInRes, rest.size());
    // With 1 MB after the directory, 17 entries claiming all of it just pass, and an 18th throws.
    if (claimed > rest.size() + SharedBytes) throw TFormatError(TFormatError::Kind::Overflow);
    for (std::size_t i = 0; i < idCount; ++i) {
        const std::uint32_t offset = Entries[i]->dwImageOffset;
        // The first test keeps the unsigned subtraction from wrapping. Offsets count from the
        // start of the file but rest begins after the directory, hence the difference.
        if (offset < directory || offset - directory > rest.size()) throw TFormatError(TFormatError::Kind::ReadPastEnd);
        // The view runs to the end of the file, not of the image; the image's own reads stop at
        // dwBytesInRes.
        TByteViewStream image(rest.data() + (offset - directory), rest.size() - (offset - directory));
        Images[i]->LoadFromStream(image);
    }
}

}  // namespace pixvane
