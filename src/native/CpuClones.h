// Hot loops get a second build for AVX2, picked when the program starts on a
// processor that has it. Elsewhere (other processors, or a ThreadSanitizer
// build, whose run-time cannot start before the picking runs) one plain
// build serves; the results are the same, lane for lane.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PIXVANE_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PIXVANE_THREAD_SANITIZER 1
#endif

#if defined(__x86_64__) && !defined(PIXVANE_THREAD_SANITIZER)
#define PIXVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PIXVANE_VECTOR_CLONES
#endif
