// Linked only into the ThreadSanitizer build. libgomp is not instrumented, so
// the sanitizer cannot see the locks and barriers of ImageMagick's OpenMP code
// and reports the sections they order as races. These definitions stand in
// front of libgomp's (the program's own symbols come first), call the real
// ones and tell the sanitizer what each one orders.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdlib>

namespace {
template <typename F>
F Real(const char* name) {
    void* real = dlsym(RTLD_NEXT, name);
    if (!real) std::abort();
    return reinterpret_cast<F>(real);
}
// One address stands for every barrier: ordering more than a barrier orders
// hides nothing of ours, since our own threads never meet in one.
char barrier;
}

extern "C" {
typedef struct { void* opaque[2]; } pixvane_omp_lock;  // only its address is used

void omp_init_lock(pixvane_omp_lock* lock) {
    static auto real = Real<void (*)(pixvane_omp_lock*)>("omp_init_lock");
    real(lock);
    __tsan_mutex_create(lock, 0);
}
void omp_destroy_lock(pixvane_omp_lock* lock) {
    static auto real = Real<void (*)(pixvane_omp_lock*)>("omp_destroy_lock");
    __tsan_mutex_destroy(lock, 0);
    real(lock);
}
void omp_set_lock(pixvane_omp_lock* lock) {
    static auto real = Real<void (*)(pixvane_omp_lock*)>("omp_set_lock");
    __tsan_mutex_pre_lock(lock, 0);
    real(lock);
    __tsan_mutex_post_lock(lock, 0, 0);
}
void omp_unset_lock(pixvane_omp_lock* lock) {
    static auto real = Real<void (*)(pixvane_omp_lock*)>("omp_unset_lock");
    __tsan_mutex_pre_unlock(lock, 0);
    real(lock);
    __tsan_mutex_post_unlock(lock, 0);
}
void GOMP_critical_name_start(void** name) {
    static auto real = Real<void (*)(void**)>("GOMP_critical_name_start");
    __tsan_mutex_pre_lock(name, 0);
    real(name);
    __tsan_mutex_post_lock(name, 0, 0);
}
void GOMP_critical_name_end(void** name) {
    static auto real = Real<void (*)(void**)>("GOMP_critical_name_end");
    __tsan_mutex_pre_unlock(name, 0);
    real(name);
    __tsan_mutex_post_unlock(name, 0);
}
void GOMP_barrier() {
    static auto real = Real<void (*)()>("GOMP_barrier");
    __tsan_release(&barrier);
    real();
    __tsan_acquire(&barrier);
}

// A parallel region: what the caller did before happens before every
// thread's part, and every part happens before the caller goes on.
struct Region {
    void (*fn)(void*);
    void* data;
};
static void RunPart(void* p) {
    auto* region = static_cast<Region*>(p);
    __tsan_acquire(region);
    region->fn(region->data);
    __tsan_release(region);
}
void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags) {
    static auto real = Real<void (*)(void (*)(void*), void*, unsigned, unsigned)>("GOMP_parallel");
    Region region{fn, data};
    __tsan_release(&region);
    real(RunPart, &region, threads, flags);
    __tsan_acquire(&region);
}
void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned threads, unsigned count, unsigned flags) {
    static auto real =
        Real<void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned)>("GOMP_parallel_sections");
    Region region{fn, data};
    __tsan_release(&region);
    real(RunPart, &region, threads, count, flags);
    __tsan_acquire(&region);
}
}
