// Whether this build is instrumented by AddressSanitizer or ThreadSanitizer. GCC says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; Clang only through __has_feature.
#ifndef PLATFORM_BASE_SANITIZERS_H_
#define PLATFORM_BASE_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define MV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define MV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MV_THREAD_SANITIZER 1
#endif
#endif

#endif  // PLATFORM_BASE_SANITIZERS_H_
