/*
 * Holds the process-wide level filter and logger, and turns messages into one bounded, escaped
 * line before a record reaches the logger. The filter is an atomic read without locking; the
 * logger is a shared_ptr swapped under a mutex, and callers take a copy so it outlives a
 * concurrent replacement. Capture installs a recording sink and puts the earlier logger and filter
 * back when destroyed.
 */
#include "framework/runtime/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/codec/utf8.hpp"

namespace velmora::fw::log {
namespace {
// An atomic int, so set_max_level and the checks need no lock.
std::atomic<int> g_filter{static_cast<int>(LevelFilter::Trace)};
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

void set_max_level(LevelFilter filter) { g_filter.store(static_cast<int>(filter)); }
LevelFilter max_level() { return static_cast<LevelFilter>(g_filter.load()); }

void set_logger(std::shared_ptr<Logger> l) {
  std::lock_guard lock(g_mu);
  g_logger = std::move(l);
}

// Returns a copy taken under the lock, keeping the logger alive while a caller uses it even if it
// is replaced.
std::shared_ptr<Logger> logger() {
  std::lock_guard lock(g_mu);
  return g_logger;
}

bool enabled(Level level, std::string_view target) {
  // The cheap filter test comes first, so a filtered record never takes the mutex.
  if (static_cast<int>(level) > g_filter.load(std::memory_order_relaxed)) return false;
  auto l = logger();
  return l && l->enabled(level, target);
}

namespace {

// Assembles the code point of a character utf8::lead already judged complete; n other than 1 to 3
// is treated as 4 bytes.
std::uint32_t code_point(std::string_view s, int n) {
  const auto b = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string clean_message(std::string_view in, std::size_t more) {
  std::string out;
  out.reserve(std::min(in.size(), kMaxMessage) + 32);
  std::size_t i = 0;
  char escape[16];
  while (i < in.size()) {
    std::string_view rest = in.substr(i);
    const utf8::Lead lead = utf8::lead(rest);
    // A character the caller's cut split belongs to the cut part.
    if (lead.kind == utf8::Lead::Incomplete && more > 0) break;
    int n = static_cast<int>(lead.length);
    std::string_view piece;
    // A byte that does not start a complete character is escaped alone and the scan moves one byte
    // on.
    if (lead.kind != utf8::Lead::Char) {
      n = 1;
      auto len =
          fmt::format_to_n(escape, sizeof escape, "\\x{:02x}", static_cast<unsigned char>(rest[0]))
              .size;
      piece = {escape, len};
    } else {
      const std::uint32_t c = code_point(rest, n);
      if (c == '\\') {
        piece = "\\\\";
      } else if (c == '\n') {
        piece = "\\n";
      } else if (c == '\r') {
        piece = "\\r";
      } else if (c == '\t') {
        piece = "\\t";
      } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        auto len = fmt::format_to_n(escape, sizeof escape, "\\u{{{:x}}}", c).size;
        piece = {escape, len};
      } else {
        piece = rest.substr(0, static_cast<std::size_t>(n));
      }
    }
    // The loop stops before a piece would pass the limit, so escapes are never split; i then marks
    // the first byte left out.
    if (out.size() + piece.size() > kMaxMessage) break;
    out += piece;
    i += static_cast<std::size_t>(n);
  }
  // A 20000-byte ASCII message with more 0 stops at 16384 bytes and gets "… [cut 3616 bytes]"; the
  // marker is added beyond kMaxMessage.
  if (const std::size_t cut = in.size() - i + more; cut > 0)
    out += fmt::format("\u2026 [cut {} bytes]", cut);
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::size_t more) {
  auto l = logger();
  // The filter and logger are checked again because emit can be called without log.
  if (!l || static_cast<int>(level) > g_filter.load(std::memory_order_relaxed)) return;
  if (!l->enabled(level, target)) return;
  const std::string text = clean_message(message, more);
  l->log(Record{level, target, text});
}

// Accepts every record, leaving the choice to the global filter that Capture sets.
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

// Returns a copy taken under the sink's lock, so callers can read it while records keep arriving.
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
