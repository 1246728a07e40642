#pragma once

// Whether this build runs on the runtime of AddressSanitizer or ThreadSanitizer: malloc is then
// the sanitizer's own allocator, and the runtime reserves terabytes of address space for its
// shadow memory. g++ names the sanitizers with predefined macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MARROWLIGHT_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MARROWLIGHT_SANITIZER_RUNTIME 1
#endif
#endif

#ifdef MARROWLIGHT_SANITIZER_RUNTIME
inline constexpr bool kSanitizerRuntime = true;
#else
inline constexpr bool kSanitizerRuntime = false;
#endif
