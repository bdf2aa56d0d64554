// Where the native passes do not follow this library's arithmetic, every
// one of them declines (or is never allowed), and the library does the work.
#include "native/AlphaPasses.h"
#include "native/ColorReduction.h"
#include "native/FastPathProbes.h"
#include "native/Resize.h"

#include <stdexcept>

namespace pixvane {

bool NativePathAgrees(FastPath) { return false; }

bool ReduceColorsDithered(const std::string&, const std::string&, std::size_t) { return false; }
TOpenRows ReduceColorsDitheredApart(const std::string&, std::size_t) { return {}; }

bool ResizeExactly(const std::string&, const std::string&, std::size_t, std::size_t) { return false; }
bool ResizeExactly(TPreparedRows&, const std::string&, std::size_t, std::size_t) { return false; }
bool ResizeFiltersFound() { return false; }

TOpenRows MaskOfTransparencyApart(const std::string&) { return {}; }
bool SetMatteSharingPixels(const std::string&, const std::string&, bool) { return false; }
void ApplyAlphaFx(const std::string&, const std::string&, AlphaFx) {
    // Only ever called where the alpha pass is allowed, which it never is here.
    throw std::logic_error("no native alpha pass with this library");
}

}  // namespace pixvane
