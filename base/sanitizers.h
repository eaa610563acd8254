#pragma once

// KELVANE_ASAN and KELVANE_TSAN: whether this translation unit is built with AddressSanitizer (which brings the
// leak checker) or ThreadSanitizer, as g++ and clang each tell it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KELVANE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KELVANE_ASAN)
#define KELVANE_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(KELVANE_TSAN)
#define KELVANE_TSAN 1
#endif
