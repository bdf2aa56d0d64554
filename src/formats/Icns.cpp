/*
 * Reads and writes icns icon files, whose elements each have a four-character type, a big-endian
 * length and data. Loading only collects raw elements; ListIcnsImages then picks those that hold
 * pictures and settles how each is stored, and DecodeIcnsImage follows that choice to the decoder
 * that makes RGBA pixels. The other way round, PackIcnsRgb and IcnsMask make the data of an RLE
 * element and its mask from pixels, and SaveToStream writes all elements behind a table of
 * contents of its own. JPEG 2000 pictures are drawn only after SetJpeg2000Decoder has given the
 * process a decoder.
 */
#include "formats/Icns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "picture/PngImage.h"

namespace pixvane {

namespace {

// Null until a decoder is set. Atomic, because one thread may set it while another decodes.
std::atomic<Jpeg2000Decoder> jpeg2000Decoder{nullptr};

// Every element holds at least its header; a file of more elements than
// this is not an icon anyone made.
constexpr std::size_t MaxElements = 4096;

std::uint32_t ReadBE32(TStream& s) {
    std::uint8_t b[4];
    s.ReadBuffer(b, 4);
    // Each byte is widened before its shift: as a plain int, a first byte of 128 or more would
    // overflow when shifted by 24.
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

void WriteBE32(TStream& s, std::uint64_t value) {
    // Takes 64 bits so that a sum past 4 GB is refused here instead of being cut to its low 32
    // bits.
    if (value > 0xffffffffu) throw std::runtime_error("An icns file holds at most 4 GB");
    const std::uint8_t b[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                               std::uint8_t(value)};
    s.WriteBuffer(b, 4);
}

std::uint32_t BE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void WriteType(TStream& s, const std::string& type) {
    if (type.size() != 4) throw std::invalid_argument("an icns element type has four characters");
    s.WriteBuffer(type.data(), 4);
}

// An element type with a fixed picture size, in pixels a side. The mask is empty for forms that
// carry their own transparency.
struct TOldType {
    const char* type;
    int size;
    IcnsStorage storage;
    const char* mask;  // the 8-bit mask element of an RLE type
};
constexpr TOldType OldTypes[] = {
    {"is32", 16, IcnsStorage::Rle, "s8mk"},   {"il32", 32, IcnsStorage::Rle, "l8mk"},
    {"ih32", 48, IcnsStorage::Rle, "h8mk"},   {"it32", 128, IcnsStorage::Rle, "t8mk"},
    {"ics#", 16, IcnsStorage::OneBit, ""},    {"ICN#", 32, IcnsStorage::OneBit, ""},
    {"ich#", 48, IcnsStorage::OneBit, ""},    {"ic04", 16, IcnsStorage::Argb, ""},
    {"ic05", 32, IcnsStorage::Argb, ""},
};

const TOldType* OldType(const std::string& type) {
    for (const TOldType& t : OldTypes)
        if (type == t.type) return &t;
    return nullptr;
}

// The length is passed in because a prefix may hold zero bytes, as the four that can open an
// "it32" element do.
bool StartsWith(const std::vector<std::uint8_t>& data, const char* prefix, std::size_t length) {
    return data.size() >= length && std::memcmp(data.data(), prefix, length) == 0;
}

const char PngSignature[] = "\x89PNG\r\n\x1a\n";

// Decodes `count` bytes of one channel run-length coded as the old types
// store them: a byte n < 128 is followed by n + 1 literal bytes, a byte
// n >= 128 by one byte repeated n - 125 times. Writes every fourth byte of
// out, from channel.
void UnpackChannel(const std::vector<std::uint8_t>& data, std::size_t& at, std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (at >= data.size()) throw std::runtime_error("the run-length data ends before the image does");
        const std::uint8_t n = data[at++];
        // Literal runs are 1 to 128 bytes long (n = 0 to 127), repeats 3 to 130 (n = 128 to 255).
        const std::size_t run = n & 0x80 ? std::size_t(n) - 125 : std::size_t(n) + 1;
        // Checked before anything is written, which keeps the run inside out. It also means that
        // no run may go on from one channel into the next.
        if (done + run > count) throw std::runtime_error("the run-length data holds more pixels than the image");
        if (n & 0x80) {
            if (at >= data.size()) throw std::runtime_error("the run-length data ends before the image does");
            for (std::size_t i = 0; i < run; ++i) out[4 * (done + i)] = data[at];
            ++at;
        } else {
            if (at + run > data.size()) throw std::runtime_error("the run-length data ends before the image does");
            for (std::size_t i = 0; i < run; ++i) out[4 * (done + i)] = data[at + i];
            at += run;
        }
        done += run;
    }
}

RgbaImage Blank(int size) {
    RgbaImage image;
    image.width = image.height = size;
    // White and opaque: an image for which no mask is found keeps its alpha of 255.
    image.pixels.assign(std::size_t(size) * size * 4, 255);
    return image;
}

RgbaImage DecodeRle(const TIcnsFile& file, const TIcnsImage& image, const TOldType& old) {
    const std::vector<std::uint8_t>& data = file.Elements[image.element].Data;
    RgbaImage rgba = Blank(old.size);
    const std::size_t count = std::size_t(old.size) * old.size;
    // Run-length coded, unless it is no whole run-length stream of the
    // image and is as long as the image stored without compression: a
    // run-length stream can be that long too.
    std::size_t at = image.type == "it32" && StartsWith(data, "\0\0\0\0", 4) ? 4 : 0;
    try {
        // Red, green and blue follow each other as separate streams; at carries on from one to the
        // next.
        for (int channel = 0; channel < 3; ++channel) UnpackChannel(data, at, &rgba.pixels[channel], count);
        // Bytes left over count as an error only when the length is that of plain pixels (768 for
        // 16 x 16); otherwise they are ignored.
        if (at != data.size() && data.size() == 3 * count) throw std::runtime_error("not run-length coded");
    } catch (const std::runtime_error&) {
        if (data.size() != 3 * count) throw;
        // Starts over from the first byte and replaces all colour that the failed attempt wrote.
        // Alpha was not touched by it.
        for (std::size_t i = 0; i < count; ++i) std::copy_n(&data[3 * i], 3, &rgba.pixels[4 * i]);
    }
    for (const TIcnsElement& e : file.Elements)
        if (e.Type == old.mask) {
            // One byte for each pixel, or the loop below would read past the mask. The first
            // element of the mask's type is the one used.
            if (e.Data.size() != count) throw std::runtime_error(std::string("the mask ") + old.mask + " does not fit its image");
            for (std::size_t i = 0; i < count; ++i) rgba.pixels[4 * i + 3] = e.Data[i];
            break;
        }
    return rgba;
}

RgbaImage DecodeArgb(const std::vector<std::uint8_t>& data, int size) {
    RgbaImage rgba = Blank(size);
    const std::size_t count = std::size_t(size) * size;
    // The data starts with the four letters "ARGB", which ListIcnsImages has checked. Alpha comes
    // first in the stream but last in a pixel, hence the channel order 3, 0, 1, 2.
    std::size_t at = 4;
    for (int channel : {3, 0, 1, 2}) UnpackChannel(data, at, &rgba.pixels[channel], count);
    return rgba;
}

// Black on white, the second half a mask: set where the picture shows.
RgbaImage DecodeOneBit(const std::vector<std::uint8_t>& data, int size) {
    // One bit a pixel, so a 16 x 16 image has two halves of 32 bytes, picture and mask.
    const std::size_t count = std::size_t(size) * size, half = count / 8;
    if (data.size() < 2 * half) throw std::runtime_error("the image holds fewer pixels than it announces");
    RgbaImage rgba = Blank(size);
    for (std::size_t i = 0; i < count; ++i) {
        // The highest bit of a byte is its first pixel: pixel 10 is bit 0x20 of byte 1.
        const bool black = data[i / 8] & (0x80 >> (i % 8));
        const bool shown = data[half + i / 8] & (0x80 >> (i % 8));
        std::fill_n(&rgba.pixels[4 * i], 3, black ? 0 : 255);
        rgba.pixels[4 * i + 3] = shown ? 255 : 0;
    }
    return rgba;
}

void RequireSide(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0)
        throw std::runtime_error("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels holds no picture");
    if (width > MaxIcnsSide || height > MaxIcnsSide)
        throw std::runtime_error("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is larger than an icon image can be (" + std::to_string(MaxIcnsSide) +
                                 " pixels a side)");
}

RgbaImage DecodePng(const std::vector<std::uint8_t>& data) {
    // The header's size, checked before the decoder allocates for it.
    const auto size = PngHeaderSize(data);
    if (!size) throw std::runtime_error("Invalid PNG picture: no header");
    RequireSide(size->first, size->second);
    return TPngImage(data).Display();
}

RgbaImage DecodeJpeg2000(const std::vector<std::uint8_t>& data) {
    // The size comes from the stream's own header and is checked before the decoder runs, so that
    // the decoder is not asked for an image beyond the limit. A width of 0 stands for every header
    // that Jpeg2000Size turns down.
    const auto [width, height] = Jpeg2000Size(data);
    if (width == 0) throw std::runtime_error("a JPEG 2000 image without a readable size is not drawn");
    RequireSide(width, height);
    // Loaded once, so that the null test and the call see the same pointer even if another thread
    // sets a new one.
    const Jpeg2000Decoder decoder = jpeg2000Decoder.load();
    if (!decoder) throw std::runtime_error("JPEG 2000 images are not drawn");
    RgbaImage image = decoder(data);
    if (image.width != int(width) || image.height != int(height))
        throw std::runtime_error("the JPEG 2000 image does not have the size it announces");
    return image;
}

}  // namespace

// Several types share a pixel size (256 for both "ic08" and "ic13"), so a size alone does not name
// a type.
const std::vector<TIcnsPngType> IcnsPngTypes = {
    {"icp4", 16},  {"icp5", 32},   {"icp6", 64},  {"ic07", 128}, {"ic08", 256}, {"ic09", 512},
    {"ic10", 1024}, {"ic11", 32}, {"ic12", 64},  {"ic13", 256}, {"ic14", 512},
};

namespace {

// A piece of a run-length stream: `length` bytes of one channel from
// pixel `from`, one byte repeated or each byte as it is.
struct TRlePiece {
    int channel;
    std::size_t from, length;
    bool repeated;
};

std::size_t PackedSize(const std::vector<TRlePiece>& pieces) {
    std::size_t size = 0;
    // A repeat takes its count byte and one value, a literal piece its count byte and all its
    // bytes.
    for (const TRlePiece& p : pieces) size += p.repeated ? 2 : 1 + p.length;
    return size;
}

}  // namespace

// Cuts each colour channel into pieces first and writes bytes only at the end, because the total
// length decides whether a piece must be changed. The channel bytes 5 5 5 5 7 8 become a repeat of
// 4 and a literal of 2, written as 129 5 1 7 8. Neither alpha nor the four zero bytes that
// DecodeRle skips in "it32" are part of the result.
std::vector<std::uint8_t> PackIcnsRgb(const RgbaImage& image) {
    const std::size_t count = std::size_t(image.width) * image.height;
    auto at = [&](int channel, std::size_t i) { return image.pixels[4 * i + std::size_t(channel)]; };
    std::vector<TRlePiece> pieces;
    for (int channel = 0; channel < 3; ++channel) {
        std::size_t i = 0;
        while (i < count) {
            // A run of three to 130 equal bytes is one byte repeated;
            // anything else goes as up to 128 literal bytes.
            std::size_t run = 1;
            while (i + run < count && run < 130 && at(channel, i + run) == at(channel, i)) ++run;
            if (run >= 3) {
                pieces.push_back({channel, i, run, true});
                i += run;
                continue;
            }
            std::size_t literal = 0;
            while (i + literal < count && literal < 128) {
                // A literal piece ends where three equal bytes begin; two equal ones stay in it,
                // as a repeat would save nothing. At least one byte is always taken, since the run
                // at i was shorter than three, so the outer loop moves on.
                if (i + literal + 2 < count && at(channel, i + literal) == at(channel, i + literal + 1) &&
                    at(channel, i + literal) == at(channel, i + literal + 2))
                    break;
                ++literal;
            }
            pieces.push_back({channel, i, literal, false});
            i += literal;
        }
    }
    // A stream as long as the image stored without compression would be
    // taken for one by some readers: one piece is split (or a short run
    // given as it is), which makes it longer.
    if (PackedSize(pieces) == 3 * count) {
        // Both halves must stay valid: a repeat of 6 becomes two of 3, the shortest there is, and
        // costs 2 bytes more; a literal of 2 becomes two of 1 and costs 1 more.
        auto split = std::find_if(pieces.begin(), pieces.end(),
                                  [](const TRlePiece& p) { return p.repeated ? p.length >= 6 : p.length >= 2; });
        if (split != pieces.end()) {
            const std::size_t first = split->length / 2;
            const TRlePiece rest{split->channel, split->from + first, split->length - first, split->repeated};
            // Shortened before the insertion, which invalidates the iterator.
            split->length = first;
            pieces.insert(split + 1, rest);
        } else {
            // Only repeats of 3 to 5 and single literals are left here. Written out, a repeat of 3
            // takes 4 bytes instead of 2. An image without pixels has no pieces and stays empty.
            auto run = std::find_if(pieces.begin(), pieces.end(), [](const TRlePiece& p) { return p.repeated; });
            if (run != pieces.end()) run->repeated = false;
        }
    }
    std::vector<std::uint8_t> packed;
    packed.reserve(PackedSize(pieces));
    for (const TRlePiece& p : pieces) {
        // The reverse of UnpackChannel: repeats of 3 to 130 give 128 to 255, literals of 1 to 128
        // give 0 to 127.
        packed.push_back(std::uint8_t(p.repeated ? p.length + 125 : p.length - 1));
        for (std::size_t k = 0; k < (p.repeated ? 1 : p.length); ++k) packed.push_back(at(p.channel, p.from + k));
    }
    return packed;
}

// Alpha alone, one byte a pixel in pixel order, the form in which DecodeRle takes a mask.
std::vector<std::uint8_t> IcnsMask(const RgbaImage& image) {
    std::vector<std::uint8_t> mask(std::size_t(image.width) * image.height);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = image.pixels[4 * i + 3];
    return mask;
}

// Gives 0 for types that hold no picture known here, masks among them; ListIcnsImages skips
// elements by that.
int IcnsImageSize(const std::string& type) {
    for (const TIcnsPngType& t : IcnsPngTypes)
        if (type == t.type) return t.pixels;
    if (const TOldType* old = OldType(type)) return old->size;
    return 0;
}

const char* IcnsStorageName(IcnsStorage storage) {
    switch (storage) {
    case IcnsStorage::Png: return "PNG";
    case IcnsStorage::Jpeg2000: return "JPEG 2000";
    case IcnsStorage::Argb: return "ARGB";
    case IcnsStorage::Rle: return "RLE";
    case IcnsStorage::OneBit: return "1-bit";
    }
    return "";
}

void TIcnsFile::SaveToStream(TStream& s) const {
    // Lengths in the file include their own 8-byte headers. Two elements of 100 and 200 bytes give
    // 8 for the file header, 24 for the table of contents, 108 and 208: 348 in all.
    std::uint64_t total = 8 + 8 + 8 * std::uint64_t(Elements.size());
    for (const TIcnsElement& e : Elements) total += 8 + e.Data.size();
    s.WriteBuffer("icns", 4);
    WriteBE32(s, total);
    WriteType(s, "TOC ");
    WriteBE32(s, 8 + 8 * std::uint64_t(Elements.size()));
    for (const TIcnsElement& e : Elements) {
        WriteType(s, e.Type);
        WriteBE32(s, 8 + std::uint64_t(e.Data.size()));
    }
    // The same order as in the table of contents, which gives types and lengths but no offsets.
    for (const TIcnsElement& e : Elements) {
        WriteType(s, e.Type);
        WriteBE32(s, 8 + std::uint64_t(e.Data.size()));
        s.WriteBuffer(e.Data.data(), e.Data.size());
    }
}

void TIcnsFile::LoadFromStream(TStream& s) {
    Elements.clear();
    char magic[4];
    s.ReadBuffer(magic, 4);
    if (std::memcmp(magic, "icns", 4) != 0) throw std::runtime_error("not an icns file");
    const std::uint32_t length = ReadBE32(s);
    if (length < 8) throw std::runtime_error("the icns header announces " + std::to_string(length) + " bytes");
    // Checked before any element is read: every element must fit into what is left of this length,
    // so no allocation below exceeds the bytes that the stream still has.
    if (length - 8 > s.Remaining()) throw std::runtime_error("the file ends before the icon does");
    std::uint64_t left = length - 8;
    while (left > 0) {
        if (left < 8) throw std::runtime_error("the icon ends inside an element's header");
        if (Elements.size() == MaxElements) throw std::runtime_error("the icon holds too many elements");
        TIcnsElement element;
        element.Type.resize(4);
        s.ReadBuffer(element.Type.data(), 4);
        const std::uint32_t size = ReadBE32(s);
        // The size counts the element's own header, so 8 means no data. Anything less would wrap
        // around in the subtraction below.
        if (size < 8 || size > left)
            throw std::runtime_error("the element \"" + element.Type + "\" runs past the end of the icon");
        element.Data.resize(size - 8);
        s.ReadBuffer(element.Data.data(), element.Data.size());
        left -= size;
        // The table of contents only repeats the headers; the writer makes its own.
        if (element.Type != "TOC ") Elements.push_back(std::move(element));
    }
}

// Each result refers to its element by index, so it is valid only for this file and while Elements
// keeps its order.
std::vector<TIcnsImage> ListIcnsImages(const TIcnsFile& file) {
    std::vector<TIcnsImage> images;
    for (std::size_t i = 0; i < file.Elements.size(); ++i) {
        const TIcnsElement& e = file.Elements[i];
        const int size = IcnsImageSize(e.Type);
        if (size == 0) continue;
        TIcnsImage image{i, e.Type, size, IcnsStorage::Png, e.Data.size()};
        const TOldType* old = OldType(e.Type);
        // The content goes before the type: an old type that holds a PNG is read as PNG. An ARGB
        // type without its four letters, or a newer type without a PNG signature, is taken for
        // JPEG 2000.
        if (StartsWith(e.Data, PngSignature, 8))
            image.storage = IcnsStorage::Png;
        else if (old && old->storage == IcnsStorage::Argb && StartsWith(e.Data, "ARGB", 4))
            image.storage = IcnsStorage::Argb;
        else if (old && old->storage != IcnsStorage::Argb)
            image.storage = old->storage;
        else
            image.storage = IcnsStorage::Jpeg2000;
        images.push_back(image);
    }
    return images;
}

RgbaImage DecodeIcnsImage(const TIcnsFile& file, const TIcnsImage& image) {
    const std::vector<std::uint8_t>& data = file.Elements.at(image.element).Data;
    switch (image.storage) {
    case IcnsStorage::Png: return DecodePng(data);
    case IcnsStorage::Jpeg2000: return DecodeJpeg2000(data);
    case IcnsStorage::Argb: return DecodeArgb(data, image.size);
    // ListIcnsImages gives Rle only to types found in OldTypes, so the lookup is not null for an
    // image from there.
    case IcnsStorage::Rle: return DecodeRle(file, image, *OldType(image.type));
    case IcnsStorage::OneBit: return DecodeOneBit(data, image.size);
    }
    throw std::logic_error("unknown icns storage");
}

// Counts pixels without decoding. PNG and JPEG 2000 data state their own size, which may differ
// from the one the type stands for; 0 means that it could not be read.
std::uint64_t IcnsImagePixels(const TIcnsFile& file, const TIcnsImage& image) {
    const std::vector<std::uint8_t>& data = file.Elements.at(image.element).Data;
    if (image.storage == IcnsStorage::Png) {
        const auto size = PngHeaderSize(data);
        return size ? std::uint64_t(size->first) * size->second : 0;
    }
    if (image.storage == IcnsStorage::Jpeg2000) {
        const auto [width, height] = Jpeg2000Size(data);
        return std::uint64_t(width) * height;
    }
    return std::uint64_t(image.size) * image.size;
}

void SetJpeg2000Decoder(Jpeg2000Decoder decoder) { jpeg2000Decoder.store(decoder); }

std::pair<std::uint32_t, std::uint32_t> Jpeg2000Size(const std::vector<std::uint8_t>& bytes) {
    // The code stream: the whole file, or the data of a top-level "jp2c" box.
    std::size_t at = 0;
    // FF 4F opens a bare code stream, which then starts at 0; anything else is searched as a chain
    // of boxes.
    if (!(bytes.size() >= 4 && bytes[0] == 0xff && bytes[1] == 0x4f)) {
        bool found = false;
        while (at + 8 <= bytes.size()) {
            std::uint64_t box = BE32(&bytes[at]);
            std::size_t header = 8;
            // A length of 1 means that the real one follows the box type as 64 bits; 0 means that
            // the box runs to the end of the data.
            if (box == 1) {
                if (at + 16 > bytes.size()) break;
                box = std::uint64_t(BE32(&bytes[at + 8])) << 32 | BE32(&bytes[at + 12]);
                header = 16;
            } else if (box == 0) {
                box = bytes.size() - at;
            }
            if (std::memcmp(&bytes[at + 4], "jp2c", 4) == 0) {
                at += header;
                found = true;
                break;
            }
            // A box no shorter than its header always moves at forward, and one that fits keeps at
            // within the data.
            if (box < header || box > bytes.size() - at) break;
            at += box;
        }
        if (!found) return {0, 0};
    }
    // SOC, then SIZ: marker, length, capabilities, Xsiz, Ysiz, XOsiz, YOsiz,
    // XTsiz, YTsiz, XTOsiz, YTOsiz, Csiz.
    if (at + 42 > bytes.size() || bytes[at] != 0xff || bytes[at + 1] != 0x4f || bytes[at + 2] != 0xff ||
        bytes[at + 3] != 0x51)
        return {0, 0};
    // Points at the segment's length field, behind the two markers. Xsiz is at 4 and seven more
    // 32-bit fields follow, which puts Csiz at 36; the 42 bytes checked above reach to its end.
    const std::uint8_t* siz = &bytes[at + 4];
    const std::uint32_t x = BE32(siz + 4), y = BE32(siz + 8), x0 = BE32(siz + 12), y0 = BE32(siz + 16);
    const std::uint32_t tileWidth = BE32(siz + 20), tileHeight = BE32(siz + 24);
    const unsigned components = unsigned(siz[36]) << 8 | siz[37];
    // The image must end beyond its offset, or the subtractions below would wrap around; the tile
    // sizes are divisors.
    if (x <= x0 || y <= y0 || tileWidth == 0 || tileHeight == 0 || components == 0 || components > 4) return {0, 0};
    // In 64 bits, so that rounding up to whole tiles cannot overflow. An image of 1024 x 1024 with
    // tiles of 256 has 4 * 4 = 16 tiles; with tiles of 8 it has 128 * 128 = 16384 and is turned
    // down.
    const std::uint64_t width = x - x0, height = y - y0;
    // Tiny tiles make the decoder keep a structure for each of millions.
    if ((width + tileWidth - 1) / tileWidth * ((height + tileHeight - 1) / tileHeight) > 4096) return {0, 0};
    return {std::uint32_t(width), std::uint32_t(height)};
}

// The first four bytes of a file are enough; fewer give false.
bool LooksLikeIcns(const std::vector<std::uint8_t>& head) { return StartsWith(head, "icns", 4); }

}  // namespace pixvane
