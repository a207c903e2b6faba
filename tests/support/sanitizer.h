// What the tests need to know of a sanitizer build (OSKEL_SANITIZE).
#pragma once

namespace oskel::test {

// How many times a bound on a wall time grows in this build: ThreadSanitizer makes our programs
// several times slower (a stop that takes 0.3 s takes 2-3 s), AddressSanitizer about twice.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace oskel::test
