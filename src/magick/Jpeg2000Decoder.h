// JPEG 2000 images inside .icns files, decoded by the library's JP2 reader.
#pragma once

namespace pixvane {

// Gives the .icns reader its JPEG 2000 decoder. Images are checked for size
// from their header before this decoder sees them.
void InstallJpeg2000Decoder();

}  // namespace pixvane
