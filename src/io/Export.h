// A picture out of the program: written to a file the user named, in the
// format its extension names.
#pragma once

#include <string>

#include "conversion/ImageMagickObject_TLB.h"

namespace pixvane {

// Converts the picture in `input` into the user's file `destination`,
// producing exactly the files that converting straight to that name would
// (an .mpc's .cache, an .html's picture and map beside it). The library
// writes into a folder of the program's beside the destination; the old
// file is replaced only once the new one is complete (keeping its links and
// mode), and nothing else is left behind, on success or failure. Refuses a
// format the library cannot write, and a destination the user may not
// write, before anything is touched. Messages name the user's file.
void ExportPicture(IMagickImage& magick, const std::string& input, const std::string& destination);

}  // namespace pixvane
