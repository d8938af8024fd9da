// Whether this test program is built for a sanitizer, which makes it many times slower: a test
// whose point needs a large scene may run the same code on a smaller one there, with the same
// assertions.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
