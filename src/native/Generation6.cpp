// What the native code follows of ImageMagick 6.9: every branch of every
// path.
#include "native/FastPaths.h"

namespace pixvane {

unsigned long NativeBranchBits() { return (1ul << static_cast<unsigned>(Branch::Count)) - 1; }

}  // namespace pixvane
