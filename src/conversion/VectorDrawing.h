// SVG drawings, drawn by librsvg (the GNOME desktop's renderer) rather than
// by ImageMagick's internal renderer, which adds outlines a drawing does not
// have and leaves much of SVG out.
#pragma once

#include <string>

namespace pixvane {

// True for a file named as an SVG drawing (.svg, or .svgz compressed).
bool IsSvgFile(const std::string& file);

// Draws the SVG or SVGZ file into a PNG file (RGBA): at its own size, scaled
// up with its aspect kept until its longer side is at least 256 pixels (at
// most 8192), so that small icons stay sharp at every size cut from them.
// References to other files or to the network are not followed. Throws a
// message naming the file when it cannot be drawn.
void DrawSvgToPng(const std::string& svg, const std::string& png);

}  // namespace pixvane
