// The check behind each fast path: the native steps and the library's own
// run on probe pictures that between them take every branch of the native
// code, and their results are compared sample for sample.
#pragma once

#include "native/FastPaths.h"

namespace pixvane {

// Whether the native path gives the library's result on every probe case,
// without declining one, and took every branch of the path on the way.
// Runs the library's steps: a second or two of processor time in all.
bool NativePathAgrees(FastPath path);

}  // namespace pixvane
