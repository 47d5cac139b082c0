#include "src/diagnostics.hpp"

#include <fcntl.h>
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

namespace velmora::diagnostics {
namespace {

// Set once, never freed: the hook reads it from any thread without a lock.
std::atomic<const std::filesystem::path*> g_panic_file{nullptr};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces the file's content; written beside it first and renamed over it, so
// a reader never sees a half record and two panicking threads each leave a whole one.
void write_record(const std::filesystem::path& file, const std::string& record) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path tmp = file;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), static_cast<long>(::syscall(SYS_gettid)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = write_all(fd, record);
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
  auto text = read_file(*file);
  if (!text || !fw::utf8::is_valid(*text)) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(*file, ec);  // a record that stays is answered again next time
  return text;
}

}  // namespace velmora::diagnostics
