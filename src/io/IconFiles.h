// Either kind of icon file (.ico, .icns), told apart by its content, read
// and drawn for listing, proof sheets and extraction.
#pragma once

#include <string>
#include <vector>

#include "formats/IconDraw.h"
#include "icondef/IconDef.h"

namespace pixvane {

struct TReadIcon {
    std::vector<TDrawnImage> images;
    std::vector<std::string> lines;   // "0: 48x48, 32 bits, ..." for a listing
    std::vector<std::string> labels;  // for the proof sheet
    std::vector<std::string> names;   // for extracted files: "48x48-32"
};

// Reads and draws every image. Throws "not an icon file ..." (saying what
// it is, where that is known) for any other file, and the reader's message
// (prefixed with "image N: " for one image) for a damaged one.
TReadIcon ReadIconFile(const std::string& path);

// The same for an icon file in memory (the one a save would write).
TReadIcon ReadIcon(const TIconFileHeader& header);

// True when the file's first bytes are those of an .ico (not a cursor) or
// an .icns file.
bool IsIconFile(const std::string& path);

// The images of an icon file as an .ico holds them, to be kept in another:
// an .ico's as they are stored; of an .icns, one image of each size up to
// 256 pixels square, a PNG one in RGBA as it is stored, another stored
// anew as an RGBA PNG (the only layout Windows reads in an .ico). What an .ico cannot hold is named in `leftOut` ("512x512 ic09").
struct TIconImages {
    TIconFileHeader header;
    std::vector<TDrawnImage> drawn;  // each image of header, drawn
    std::vector<std::string> leftOut;
};
// Throws as ReadIconFile does.
TIconImages ReadIconImages(const std::string& path);

}  // namespace pixvane
