// A proof sheet of an icon file: every image drawn as Windows draws it over
// white, black, a mid grey and a checkerboard, at natural size and at 4x,
// labelled, so that halos and black squares around soft edges show.
#pragma once

#include <string>
#include <vector>

#include "icondef/IconDraw.h"

namespace pixvane {

// Writes the sheet as a PNG file (replacing the user's file only once it is
// complete).
void WriteProofSheet(const std::string& file, const std::vector<TDrawnImage>& images);

}  // namespace pixvane
