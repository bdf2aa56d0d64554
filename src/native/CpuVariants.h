// Hot loops get a second build for AVX2, picked once, on the first call, for
// a processor that has it: each is written as a body always inlined into two
// functions of its own, one of them built for AVX2, and called through a
// pointer to the one the processor runs. A pointer, not the linker's
// indirect functions (target_clones): those need ELF, which Windows
// programs lack, and an exception could not leave them (GCC 12 ends the
// program with "terminate called"); through a pointer it leaves as from any
// call. Elsewhere (other processors, or a ThreadSanitizer build) the body
// is called as it is; the results are the same, lane for lane.
#pragma once

#include <type_traits>
#include <utility>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PIXVANE_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PIXVANE_THREAD_SANITIZER 1
#endif

#if defined(__x86_64__) && !defined(PIXVANE_THREAD_SANITIZER)
#define PIXVANE_VECTOR_VARIANTS 1
#endif

// Marks a hot loop's body, which Vectorised<&Body>(...) calls.
#define PIXVANE_VECTOR_BODY [[gnu::always_inline]] inline

namespace pixvane {

// True when the processor runs AVX2 (and the system saves its registers).
bool ProcessorHasAvx2();

namespace cpu_variants {

template <auto Body>
struct Variants {
    template <class Object, class... Args>
    [[gnu::always_inline]] static inline decltype(auto) OnObject(Object&& object, Args&&... args) {
        return (object->*Body)(std::forward<Args>(args)...);
    }
    template <class... Args>
    [[gnu::always_inline]] static inline decltype(auto) Call(Args&&... args) {
        if constexpr (std::is_member_function_pointer_v<decltype(Body)>)
            return OnObject(std::forward<Args>(args)...);
        else
            return Body(std::forward<Args>(args)...);
    }
#if defined(PIXVANE_VECTOR_VARIANTS)
    template <class... Args>
    [[gnu::target("avx2")]] static decltype(auto) Avx2(Args... args) {
        return Call(std::forward<Args>(args)...);
    }
    template <class... Args>
    static decltype(auto) Plain(Args... args) {
        return Call(std::forward<Args>(args)...);
    }
#endif
};

}  // namespace cpu_variants

// Body(args...) (for a member function, args begin with the object's
// pointer), in the build the processor runs best.
template <auto Body, class... Args>
decltype(auto) Vectorised(Args&&... args) {
    using Variants = cpu_variants::Variants<Body>;
#if defined(PIXVANE_VECTOR_VARIANTS)
    static const auto variant =
        ProcessorHasAvx2() ? &Variants::template Avx2<Args&&...> : &Variants::template Plain<Args&&...>;
    return variant(std::forward<Args>(args)...);
#else
    return Variants::Call(std::forward<Args>(args)...);
#endif
}

}  // namespace pixvane
