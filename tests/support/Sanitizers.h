// Whether this test program was built with a sanitizer (scripts/sanitize):
// there the agent's and the capture's own work costs several times as much,
// so time and CPU bounds allow for it.
#pragma once

namespace testing_support {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace testing_support
