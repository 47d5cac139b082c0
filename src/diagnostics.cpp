#include "src/diagnostics.hpp"

#include <sys/syscall.h>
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

// Set once, never freed: the hook reads it from any thread without a lock.
std::atomic<const std::filesystem::path*> g_panic_file{nullptr};

// Replaces the file's content; written beside it first and renamed over it, so
// a reader never sees a half record and two panicking threads each leave a whole one.
void write_record(const std::filesystem::path& file, const std::string& record) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)fw::file::replace(
      file, record,
      fmt::format(".{}.{}.tmp", ::getpid(), static_cast<long>(::syscall(SYS_gettid))));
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
  for (char& c : message)
    if (c == '\n') c = ' ';
  return fmt::format("{}\nat {} on thread {}\n{}", message, info.location(), info.thread,
                     info.backtrace);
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
  auto text = fw::file::read_text(*file);
  if (!text || !fw::utf8::is_valid(*text)) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(*file, ec);  // a record that stays is answered again next time
  return std::move(text).value();
}

}  // namespace velmora::diagnostics
