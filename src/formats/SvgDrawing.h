// SVG drawings, drawn by librsvg (the GNOME desktop's renderer) rather than
// by ImageMagick's internal renderer, which adds outlines a drawing does not
// have and leaves much of SVG out.
#pragma once

#include <string>

namespace pixvane {

// True for a file that holds an SVG drawing (or a gzip-compressed one,
// SVGZ), whatever its name.
bool IsSvgFile(const std::string& file);

// Draws the SVG or SVGZ file into a PNG file (RGBA): at its own size, scaled
// with its aspect kept so that its longer side is at least 256 pixels and at
// most 1024, enough for every icon cut from it. References to other files or
// to the network are not followed: the warning returned says the drawing
// has some ("" when none). Drawn in a child process within 10 s of
// processor time and bounded memory; throws "The drawing "<file>" takes too
// long to draw" beyond that, and a message naming the file when it cannot
// be drawn.
// With `longerSide`, the drawing is drawn with its longer side at exactly
// that many pixels instead (an icon of that size, drawn at its size).
std::string DrawSvgToPng(const std::string& svg, const std::string& png, int longerSide = 0);

}  // namespace pixvane
