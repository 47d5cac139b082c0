// Error values with a chain of causes, and Result<T>.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::fw {

// An error: a message and the chain of its causes, outermost first.
// `{}` formats the message alone; `{:#}` the message, then each cause after ": ".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A system error: "{strerror} (os error {code})".
  static Error os(int code);
  // The system error of the current errno.
  static Error last_os();

  // Wraps this error under a new message; this error becomes the first cause.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by every cause, each after ": ".
  std::string alternate() const;
  // The OS error number of a system error at the head of the chain, or 0.
  int os_code() const { return os_code_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int os_code_ = 0;
};

// The text of an OS error number in the "{} (os error {})" form.
std::string os_error_text(int code);

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>);

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace velmora::fw

template <>
struct fmt::formatter<velmora::fw::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const velmora::fw::Error& e, Ctx& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.alternate());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
