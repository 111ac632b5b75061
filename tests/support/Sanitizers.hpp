#pragma once
// Which sanitizer this build runs under, read the same way from g++ and clang++ (clang++ 14
// does not define __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__).

#if defined(__SANITIZE_ADDRESS__)
#define KV_TESTING_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KV_TESTING_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TESTING_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KV_TESTING_TSAN 1
#endif
#endif

namespace kv::testing {

#if defined(KV_TESTING_ASAN)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(KV_TESTING_TSAN)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace kv::testing
