// What the native code follows of ImageMagick 7: the dithered colour
// reduction (ColorReduction7.cpp), the resize (Resize7.cpp) and the work
// file's writer. Its alpha passes follow version 6 alone: here they
// decline, and the library does that work.
#include "native/AlphaPasses.h"
#include "native/FastPaths.h"
#include "native/PreparedRows.h"

#include <stdexcept>

namespace pixvane {

unsigned long NativeBranchBits() {
    unsigned long bits = 0;
    for (const Branch b : {Branch::ReduceColour, Branch::ReduceAlpha, Branch::ReducePruneLevel, Branch::ReduceInCache,
                           Branch::ResizeDownFirst, Branch::ResizeAcrossFirst, Branch::ResizeLanczos,
                           Branch::ResizeMitchell, Branch::ResizeColour, Branch::ResizeMatte, Branch::WorkFileRgba})
        bits |= 1ul << static_cast<unsigned>(b);
    return bits;
}

TOpenRows MaskOfTransparencyApart(const std::string&) { return {}; }
bool SetMatteSharingPixels(const std::string&, const std::string&, bool) { return false; }
void ApplyAlphaFx(const std::string&, const std::string&, AlphaFx) {
    // Only ever called where the alpha pass is allowed, which it never is here.
    throw std::logic_error("no native alpha pass with this library");
}

std::unique_ptr<TPreparedRows> RowsOfPicture(const std::string&, bool) { return nullptr; }
bool RegisterRows(TPreparedRows&, const std::string&) { return false; }

}  // namespace pixvane
