// A user's picture file into the program: read into a PNG work file,
// whatever kind of picture its content says it is.
#pragma once

#include <string>

#include "conversion/ImageMagickObject_TLB.h"

namespace pixvane {

// Converts the user's picture file `input` into the PNG work file `work`
// (removed first, with numbered files of an earlier picture). Of a picture
// of several images, an icon's largest or else the first is kept. The kind
// of file is told by its content: SVG drawings are drawn by librsvg, .icns
// files read by the program. Returns a warning for the user ("" for none):
// a drawing that refers to files that are not drawn, a colour profile that
// cannot be used. With `toSrgb`, a picture that carries a colour profile
// (a Display P3 screenshot, Adobe RGB artwork) is converted to sRGB through
// the library's colour management, or taken as sRGB where its profile
// cannot be used; the work file holds no profile either way. A drawing is
// drawn with its longer side at `drawnAt` pixels where that is given.
std::string ImportPicture(IMagickImage& magick, const std::string& input, const std::string& work,
                          bool toSrgb = false, int drawnAt = 0);

}  // namespace pixvane
