// The logging plugin: the process's logger, writing each passing record to its
// targets (a file in the log directory, the pages as "log://log", stdout).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::fw::plugins::log {

inline constexpr std::string_view kPluginName = "log";
inline constexpr std::string_view kPageEvent = "log://log";
inline constexpr std::uint64_t kDefaultMaxFileSize = 40'000;

struct Target {
  enum class Kind { Stdout, Stderr, LogDir, Folder, Webview };
  Kind kind = Kind::Stdout;
  // LogDir and Folder: the file name without extension; none for the
  // product name (the extension is always "log").
  std::optional<std::string> file_name;
  std::filesystem::path folder;  // Folder only

  static Target stdout_() { return {Kind::Stdout, {}, {}}; }
  static Target stderr_() { return {Kind::Stderr, {}, {}}; }
  static Target log_dir(std::optional<std::string> file_name = {}) {
    return {Kind::LogDir, std::move(file_name), {}};
  }
  static Target folder_(std::filesystem::path folder, std::optional<std::string> file_name = {}) {
    return {Kind::Folder, std::move(file_name), std::move(folder)};
  }
  static Target webview() { return {Kind::Webview, {}, {}}; }
};

enum class TimezoneStrategy { UseUtc, UseLocal };

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "1 trace .. 5 error", the level numbers of page records.
int page_level(fw::log::Level level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (no line feed).
std::string format_line(std::chrono::system_clock::time_point when, TimezoneStrategy tz,
                        fw::log::Level level, std::string_view target, std::string_view message);

class Builder {
 public:
  // Defaults: targets stdout and the log directory, level Trace, no per-module
  // levels, UTC timestamps, 40,000-byte files, keep-one rotation.
  Builder();

  Builder& clear_targets();
  Builder& target(Target t);
  Builder& level(fw::log::LevelFilter filter);
  // Applies to `module_path` and every path below it ("path::..."); the longest
  // matching path wins over the general level.
  Builder& level_for(std::string module_path, fw::log::LevelFilter filter);
  Builder& timezone_strategy(TimezoneStrategy tz);
  Builder& max_file_size(std::uint64_t bytes);
  Builder& clock(Clock clock);

  PluginPtr build() const;

 private:
  friend class LogPlugin;
  std::vector<Target> targets_;
  fw::log::LevelFilter level_ = fw::log::LevelFilter::Trace;
  std::map<std::string, fw::log::LevelFilter> module_levels_;
  TimezoneStrategy tz_ = TimezoneStrategy::UseUtc;
  std::uint64_t max_file_size_ = kDefaultMaxFileSize;
  Clock clock_;
};

// The plugin object; setup opens the targets and installs the logger.
class LogPlugin : public Plugin {
 public:
  explicit LogPlugin(const Builder& settings);
  ~LogPlugin() override;

  std::string name() const override { return std::string(kPluginName); }
  Status setup(AppHandle& app) override;
  void on_exit(AppHandle& app) override;

  // The logger installed by setup (null before).
  std::shared_ptr<fw::log::Logger> logger() const;
  // The files the file targets write, in target order (known after setup).
  std::vector<std::filesystem::path> files() const;
  // Stops page records from reaching the application (its handle may go away).
  void detach();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fw::plugins::log
