// Where the library keeps pictures' pixels.
#pragma once

namespace pixvane {

// From now on, the library's large aligned blocks (a picture's pixels) are
// mapped on large pages where the system offers them.
void KeepPixelsOnLargePages();

}  // namespace pixvane
