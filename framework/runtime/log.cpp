#include "framework/runtime/log.hpp"

#include <atomic>
#include <mutex>

namespace velmora::fw::log {
namespace {
std::atomic<int> g_filter{static_cast<int>(LevelFilter::Trace)};
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void set_max_level(LevelFilter filter) { g_filter.store(static_cast<int>(filter)); }
LevelFilter max_level() { return static_cast<LevelFilter>(g_filter.load()); }

void set_logger(std::shared_ptr<Logger> l) {
  std::lock_guard lock(g_mu);
  g_logger = std::move(l);
}

std::shared_ptr<Logger> logger() {
  std::lock_guard lock(g_mu);
  return g_logger;
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_filter.load(std::memory_order_relaxed)) return false;
  auto l = logger();
  return l && l->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  auto l = logger();
  if (!l || static_cast<int>(level) > g_filter.load(std::memory_order_relaxed)) return;
  if (!l->enabled(level, target)) return;
  l->log(Record{level, target, message});
}

struct Capture::Sink : Logger {
  mutable std::mutex mu;
  std::vector<Capture::Entry> entries;
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& r) override {
    std::lock_guard lock(mu);
    entries.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
};

Capture::Capture(LevelFilter filter)
    : sink_(std::make_shared<Sink>()), previous_(logger()), previous_filter_(max_level()) {
  set_logger(sink_);
  set_max_level(filter);
}

Capture::~Capture() {
  set_logger(previous_);
  set_max_level(previous_filter_);
}

std::vector<Capture::Entry> Capture::entries() const {
  std::lock_guard lock(sink_->mu);
  return sink_->entries;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : entries())
    if (e.level == level && (target.empty() || e.target == target)) out.push_back(e.message);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(sink_->mu);
  sink_->entries.clear();
}

}  // namespace velmora::fw::log
