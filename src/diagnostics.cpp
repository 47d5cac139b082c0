#include "src/diagnostics.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "framework/codec/utf8.hpp"
#include "framework/plugins/log.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/runtime/file.hpp"

namespace velmora::diagnostics {
namespace {

// The steps of the log folder's path that are the program's ("{identifier}/logs").
constexpr std::size_t kOwnedSteps = 2;

// Set once, never freed: the hook reads it from any thread without a lock.
std::atomic<const std::filesystem::path*> g_panic_file{nullptr};

// Replaces the file's content; written beside it first, under a name of its
// own, and renamed over it, so a reader never sees a half record and two
// panicking threads each leave a whole one.
// The log folder and the program's folder above it are never followed: with a
// link at either, no record is written.
void write_record(const std::filesystem::path& file, const std::string& record) {
  auto folder = fw::file::Folder::open(file.parent_path(), kOwnedSteps, true);
  if (folder) (void)fw::file::replace(*folder, file.filename().string(), record);
}

// The longest prefix of `text` of at most `max` bytes that ends at a character boundary.
std::size_t utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t n = max;
  // Back over continuation bytes to the start of the character that does not fit.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// `text` cut to at most `max` bytes (at least 40), its marker included, at a character boundary.
std::string bounded(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  constexpr std::size_t kMarker = 40;  // "… [cut N bytes]" is shorter
  const std::size_t n = utf8_prefix(text, max - std::min(max, kMarker));
  const std::size_t cut = text.size() - n;
  text.resize(n);
  text += fmt::format("\u2026 [cut {} bytes]", cut);
  return text;
}

}  // namespace

fw::PluginPtr log_plugin() { return log_settings().build(); }

fw::plugins::log::Builder log_settings() {
  namespace plog = fw::plugins::log;
  plog::Builder settings;
  settings.clear_targets()
      .target(plog::Target::log_dir())
      .target(plog::Target::webview())
      .level(fw::log::LevelFilter::Warn)
      .level_for(std::string(fw::plugins::kUpdaterLogTarget), fw::log::LevelFilter::Off);
  return settings;
}

std::optional<std::filesystem::path> panic_file() {
  const auto* p = g_panic_file.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

std::string panic_record(const fw::PanicInfo& info) {
  std::string message = info.has_text ? info.message : std::string("panic");
  message = bounded(std::move(message), kMaxPanicMessage);
  for (char& c : message)
    if (c == '\n') c = ' ';
  std::string head =
      fmt::format("{}\nat {} on thread {}\n", message, info.location(), bounded(info.thread, 1024));
  return head + bounded(info.backtrace, kMaxPanicRecord - head.size());
}

fw::Status record_panics(fw::AppHandle& app) {
  auto dir = app.path(fw::BaseDir::AppLog);
  if (!dir) return dir.error();
  auto* candidate = new std::filesystem::path(*dir / kPanicFileName);
  const std::filesystem::path* expected = nullptr;
  if (!g_panic_file.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel))
    delete candidate;  // already set: the first value stays

  fw::PanicHook previous = fw::take_hook();
  fw::AppHandle* handle = &app;
  fw::set_hook([handle, previous = std::move(previous)](const fw::PanicInfo& info) {
    try {
      std::string record = panic_record(info);
      if (const auto* file = g_panic_file.load(std::memory_order_acquire))
        write_record(*file, record);
    } catch (...) {
    }
    try {
      handle->emit(kPanicEvent, nullptr);
    } catch (...) {
    }
    if (previous) previous(info);
  });
  return {};
}

std::optional<std::string> take_native_panic() {
  const auto* file = g_panic_file.load(std::memory_order_acquire);
  if (!file) return std::nullopt;
  // Only a regular file of a record's size is read, never through a link and
  // never waiting on a FIFO; anything else is no record and stays as it is.
  auto folder = fw::file::Folder::open(file->parent_path(), kOwnedSteps, false);
  if (!folder) return std::nullopt;
  const std::string name = file->filename().string();
  auto text = fw::file::read_text(*folder, name, kMaxPanicRecord);
  if (!text || !fw::utf8::is_valid(*text)) return std::nullopt;
  // A record that stays is answered again next time. What was read is removed
  // by name: a link put in its place meanwhile goes, never what it points to.
  (void)::unlinkat(folder->fd(), name.c_str(), 0);
  return std::move(text).value();
}

}  // namespace velmora::diagnostics
