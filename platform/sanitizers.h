#pragma once

// Whether this is a build with AddressSanitizer or ThreadSanitizer, for the few places
// that must know (a sanitizer reserves terabytes of address space and reports on the
// standard error of every process).

namespace dbr {

inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace dbr
