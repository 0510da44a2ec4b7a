// Whether this build runs under AddressSanitizer or ThreadSanitizer, as GCC and clang each say it,
// and under AddressSanitizer alone (which watches every heap block's bounds and lifetime).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TAVEX_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVEX_ADDRESS_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVEX_SANITIZED 1
#endif
#endif

namespace tavex {

#ifdef TAVEX_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#ifdef TAVEX_ADDRESS_SANITIZED
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

}  // namespace tavex
