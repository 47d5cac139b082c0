/*
 * Builds system errors from an errno value and wraps an error under new messages, keeping the
 * chain of causes outermost first so that alternate() joins it with ": ".
 */
#include "framework/runtime/error.hpp"

#include <cerrno>
#include <cstring>

namespace velmora::fw {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

Error Error::os(int code) {
  Error e(os_error_text(code));
  e.os_code_ = code;
  return e;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

// The old message becomes the first cause, ahead of its own causes: wrapping "b" (cause "c") under
// "a" gives "a: b: c". The wrapper's os_code_ stays 0.
Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

std::string Error::alternate() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace velmora::fw
