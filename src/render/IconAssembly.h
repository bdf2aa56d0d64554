// Icon assembly: one entry and image of an icon file from a slot's
// rendition and the mask slot of its column, as Windows will draw it.
#pragma once

#include "icondef/IconDef.h"
#include "picture/Picture.h"
#include "picture/SmallPng.h"

namespace pixvane {

// Appends the icon of slot (row 1-4, column 1-4) to header: the colour table
// and pixels of `slot` (a PNG of the row's layout and the column's size) and
// the AND mask of `mask` (the column's one-bit mask bitmap; all opaque at 16
// pixels). Where the mask is set, 24-, 8- and 4-bit pixels are made black,
// since Windows draws them as (screen AND mask) XOR image. Throws naming the
// slot when a picture is missing or of another kind, before header changes;
// an empty mask slot gives "Scan line index out of range".
void AddSlotIcon(TIconFileHeader& header, int row, int column, const TPicture& slot, const TPicture& mask);

// The same for an image of any size (1 to 256 pixels square) in that row,
// from renditions of that size.
void AddSizedIcon(TIconFileHeader& header, int row, int size, const TPicture& slot, const TPicture& mask);

// The PNG file of a 32-bit rendition: its pixels exactly, made in one go
// or searched for the smallest (EncodePngImage). Inside an icon file
// (`inIconFile`) always RGBA: the only layout Windows reads in an .ico, and
// the only one every .icns reader reads right (libicns shows palette
// images wrongly).
std::vector<std::uint8_t> IconPng(const TPicture& rendition, bool inIconFile, TPngEffort effort = TPngEffort::Quick);

// Appends image `index` of `from` to header as it is stored, byte for byte.
void CopyIcon(TIconFileHeader& header, const TIconFileHeader& from, std::size_t index);

// Bits per pixel an image is drawn with: 32 for a PNG image, a bitmap's
// header's count (which its entry may leave 0).
int ImageBits(const TIconObject& image);

// Puts the images in the order Pixvane writes them: PNG images first, then
// bitmaps by bits per pixel, most first; each kind largest first. Images
// that compare equal keep their order.
void OrderImages(TIconFileHeader& header);

}  // namespace pixvane
