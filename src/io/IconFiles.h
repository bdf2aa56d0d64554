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

}  // namespace pixvane
