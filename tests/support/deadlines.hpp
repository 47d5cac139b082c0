// Deadlines of test waits for things that do happen. Sanitizer builds run
// several times slower (a panic's backtrace alone takes seconds to resolve
// there), so their deadlines stretch; no test bounds how fast anything is.
#pragma once

namespace velmora::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kDeadlineScale = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kDeadlineScale = 6;
#else
inline constexpr int kDeadlineScale = 1;
#endif
#else
inline constexpr int kDeadlineScale = 1;
#endif

}  // namespace velmora::testing
