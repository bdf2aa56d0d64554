#include "native/CpuVariants.h"

namespace pixvane {

bool ProcessorHasAvx2() {
#if defined(__x86_64__)
    // Callable before the run-time's own constructors have filled in what
    // the processor has.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace pixvane
