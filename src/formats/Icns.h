// Apple's icon file (.icns): the header "icns" and the file's length, then
// elements, each a four-letter type, its length (header included) and its
// data, all numbers big-endian. The images are PNG (or JPEG 2000) files
// under the modern types, and run-length coded RGB with a separate 8-bit
// mask, or 1-bit pictures, under the old ones.
//
// Writing: fill Elements and call SaveToStream (a table of contents comes
// first). Reading: LoadFromStream checks every length against the bytes the
// stream still holds before anything is allocated; ListIcnsImages says what
// each image element holds from its header alone, DecodeIcnsImage decodes
// one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Stream.h"
#include "picture/Graphic.h"

namespace pixvane {

struct TIcnsElement {
    std::string Type;                // four characters
    std::vector<std::uint8_t> Data;  // without the element's 8-byte header
};

class TIcnsFile {
public:
    std::vector<TIcnsElement> Elements;

    // Writes the whole file: header, a "TOC " element naming the others,
    // then every element in order.
    void SaveToStream(TStream& stream) const;
    // Reads a whole file into Elements (all but the table of contents).
    void LoadFromStream(TStream& stream);
};

// The PNG-based types of a new icon, in the order they are written, with
// the pixels each one holds: icp4 16, icp5 32, icp6 64, ic07 128, ic08 256,
// ic09 512, ic10 1024 (512@2x), ic11 32 (16@2x), ic12 64 (32@2x), ic13 256
// (128@2x), ic14 512 (256@2x).
struct TIcnsPngType {
    const char* type;
    int pixels;
};
extern const std::vector<TIcnsPngType> IcnsPngTypes;

// An image of 16 or 32 pixels under the old types (is32, il32): its red,
// green and blue planes, each run-length coded as those types store them;
// and its 8-bit mask (s8mk, l8mk): the alpha of each pixel.
std::vector<std::uint8_t> PackIcnsRgb(const RgbaImage& image);
std::vector<std::uint8_t> IcnsMask(const RgbaImage& image);

// Pixels square of the images an element type holds; 0 for types that hold
// no image of their own (masks, the table of contents, ...).
int IcnsImageSize(const std::string& type);

enum class IcnsStorage { Png, Jpeg2000, Argb, Rle, OneBit };
const char* IcnsStorageName(IcnsStorage storage);

// One image of a file, as its element's header says.
struct TIcnsImage {
    std::size_t element = 0;  // index into Elements
    std::string type;
    int size = 0;             // pixels square, by the type
    IcnsStorage storage = IcnsStorage::Png;
    std::size_t bytes = 0;    // the element's data
};

// Every image element of the file, in file order.
std::vector<TIcnsImage> ListIcnsImages(const TIcnsFile& file);

// The image's pixels. Masks of the old types come from their own element
// (opaque where there is none). A PNG or JPEG 2000 image is refused from its
// header when it is larger than 1024 pixels a side. JPEG 2000 images need a
// decoder (SetJpeg2000Decoder); without one they are refused. Throws a
// message naming what is wrong.
RgbaImage DecodeIcnsImage(const TIcnsFile& file, const TIcnsImage& image);

// The pixels an image holds as its own header says (a PNG's IHDR, a JPEG
// 2000 code stream's SIZ; the type's size for the old kinds), before any
// decoding: what bounds the work of reading it.
std::uint64_t IcnsImagePixels(const TIcnsFile& file, const TIcnsImage& image);

// The largest side of any image in an icon file.
constexpr int MaxIcnsSide = 1024;

// Decodes a JPEG 2000 file (JP2 or a bare code stream) into RGBA; throws
// when it cannot.
using Jpeg2000Decoder = RgbaImage (*)(const std::vector<std::uint8_t>& bytes);
void SetJpeg2000Decoder(Jpeg2000Decoder decoder);

// Width and height that a JPEG 2000 file announces (its code stream's SIZ
// marker), without decoding; {0, 0} when none is found.
std::pair<std::uint32_t, std::uint32_t> Jpeg2000Size(const std::vector<std::uint8_t>& bytes);

// True when the bytes start like an .icns file.
bool LooksLikeIcns(const std::vector<std::uint8_t>& head);

}  // namespace pixvane
