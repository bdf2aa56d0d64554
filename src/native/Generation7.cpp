// What the native code follows of ImageMagick 7: the dithered colour
// reduction (ColorReduction7.cpp), the resize (Resize7.cpp), the alpha
// passes of fx (AlphaPasses7.cpp) and the work file's writer. Preparations
// kept apart from the library's cache are version 6's alone.
#include "native/FastPaths.h"
#include "native/PreparedRows.h"

namespace pixvane {

unsigned long NativeBranchBits() {
    unsigned long bits = 0;
    for (const Branch b : {Branch::ReduceColour, Branch::ReduceAlpha, Branch::ReducePruneLevel, Branch::ReduceInCache,
                           Branch::ResizeDownFirst, Branch::ResizeAcrossFirst, Branch::ResizeLanczos,
                           Branch::ResizeMitchell, Branch::ResizeColour, Branch::ResizeMatte, Branch::AlphaOfPixels,
                           Branch::MaskOfPixels, Branch::WorkFileRgba})
        bits |= 1ul << static_cast<unsigned>(b);
    return bits;
}

std::unique_ptr<TPreparedRows> RowsOfPicture(const std::string&, bool) { return nullptr; }
bool RegisterRows(TPreparedRows&, const std::string&) { return false; }

}  // namespace pixvane
