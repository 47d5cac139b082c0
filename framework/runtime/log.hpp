// The logging facade: levelled records whose target is the module path of
// the code that logged them, a global level filter and one pluggable sink.
#pragma once

#include <fmt/format.h>

#include <functional>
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

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(a)...));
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
