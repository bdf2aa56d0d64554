// A work file of a translucent picture of many colours: the library's PNG
// writer counts a picture's colours before it chooses a layout (opaque,
// fully transparent and translucent ones apart, each in a list it searches
// pixel by pixel), a tenth of a second on a soft 1024-pixel logo. Where the
// count can only end in 8-bit RGBA, the writer may be told so and skip it.
#pragma once

#include <string>

namespace pixvane {

// Whether the library, reading this PNG file and writing its picture as a
// PNG again with the work files' settings, would choose 8-bit RGBA by its
// own count: the file is 8-bit RGBA, not interlaced, with no chunk but
// those known not to bear on the layout; and its pixels hold more than 256
// colours as the writer counts them (opaque colours, fully transparent
// colours and translucent colour-and-opacity pairs, each list to 259), a
// pixel that is not grey and a translucent one. Reads rows only until that
// is settled; false for anything else, a damaged file included.
bool WriterKeepsRgba(const std::string& file);

}  // namespace pixvane
