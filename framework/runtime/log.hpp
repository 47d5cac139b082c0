// The logging facade: levelled records whose target is the module path of
// the code that logged them, a global level filter and one pluggable sink.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::fw::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// Off lets nothing through; otherwise records at this level and more severe pass.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// The global filter applies before the logger is asked.
void set_max_level(LevelFilter filter);
LevelFilter max_level();
// Installs the process's logger (replacing any earlier one); nullptr removes it.
void set_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> logger();

// The most bytes of a record's message, escapes included, before the marker
// of a cut message.
inline constexpr std::size_t kMaxMessage = 16 * 1024;

// A message as every record carries it, one line of UTF-8 text whatever it was
// given: a backslash becomes "\\"; line feed, carriage return and tab become
// "\n", "\r", "\t"; every other control character (C0, DEL, C1) and the line
// and paragraph separators become "\u{..}" (their code point in lower-case
// hexadecimal); a byte that is not part of UTF-8 becomes "\x.." (two digits).
// A message whose text would pass kMaxMessage bytes is cut at a character
// boundary and ends "… [cut N bytes]", N counting the bytes of `message` left
// out and `more` bytes the caller left out before.
std::string clean_message(std::string_view message, std::size_t more = 0);

bool enabled(Level level, std::string_view target);
// Hands the record to the logger with its message cleaned (`clean_message`).
void emit(Level level, std::string_view target, std::string_view message, std::size_t more = 0);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  // Only the part of the message a record can hold is formatted.
  std::string message;
  auto formatted =
      fmt::format_to_n(std::back_inserter(message), kMaxMessage, f, std::forward<A>(a)...);
  emit(level, target, message, formatted.size - message.size());
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, target, f, std::forward<A>(a)...);
}

// A logger that keeps every record, for tests. Install it with `Capture::install()`;
// the previous logger and filter come back when it is destroyed.
class Capture {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };
  explicit Capture(LevelFilter filter = LevelFilter::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Entry> entries() const;
  // Messages of records with this target (all targets when empty) at this level.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Logger> previous_;
  LevelFilter previous_filter_;
};

}  // namespace velmora::fw::log
