#include "framework/plugins/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "framework/app/config.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/file.hpp"

namespace velmora::fw::plugins::log {
namespace flog = fw::log;
namespace {

// One log file: appended to under its own lock, begun afresh when a record
// would take a non-empty file past the maximum. Only a regular file with no
// other name is written: a symbolic link, a hard link, a FIFO or anything else
// found there is removed (never what it points to) and a new file begun in its
// place. The file is opened in its folder, held open.
class FileSink {
 public:
  FileSink(file::Folder folder, std::string name, std::uint64_t max)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        path_(folder_.path() / name_),
        max_(max) {}
  ~FileSink() { close_file(); }

  const std::filesystem::path& path() const { return path_; }

  // Opens the file; one that already holds the maximum or more is begun afresh.
  Status start() {
    std::lock_guard lock(mu_);
    if (auto st = open_file(); !st) return st;
    if (size_ >= max_) {
      if (auto st = restart_file(); !st) return st;
    }
    return {};
  }

  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    buffer_.assign(line);
    buffer_.push_back('\n');
    if (fd_ < 0 && !open_file()) return;
    if (size_ > 0 && size_ + buffer_.size() > max_ && !restart_file()) return;
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        close_file();  // reopened, and its size read again, by the next record
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    size_ += buffer_.size();
  }

  // What was found at the path in place of the log file and removed, once; empty when nothing.
  std::string take_notice() {
    std::lock_guard lock(mu_);
    return std::exchange(replaced_, {});
  }

 private:
  static constexpr int kOpenFlags =
      O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

  Status open_file() {
    int fd = ::openat(folder_.fd(), name_.c_str(), kOpenFlags | O_CREAT, 0644);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      err = errno;
      ::close(fd);
      return Error(
          fmt::format("failed to read log file {}: {}", path_.string(), os_error_text(err)));
    }
    // ELOOP: a link at the path; ENXIO: a FIFO nobody reads. A file with another
    // name is another file too: what is appended would show there.
    const bool odd =
        fd >= 0 ? !S_ISREG(st.st_mode) || st.st_nlink > 1 : (err == ELOOP || err == ENXIO);
    if (odd) {
      if (fd >= 0) ::close(fd);
      struct stat found {};
      std::string kind = "something that is not a regular file";
      if (::fstatat(folder_.fd(), name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(found.st_mode)) kind = "a symbolic link";
        if (S_ISFIFO(found.st_mode)) kind = "a FIFO";
        if (S_ISDIR(found.st_mode)) kind = "a folder";
        if (S_ISREG(found.st_mode)) kind = "a hard link";
      }
      if (!S_ISDIR(found.st_mode) && ::unlinkat(folder_.fd(), name_.c_str(), 0) == 0) {
        fd = ::openat(folder_.fd(), name_.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0644);
        err = fd < 0 ? errno : 0;
        if (fd >= 0) {
          st = {};  // made here, so empty
          replaced_ = fmt::format("the log file {} was {}; it was removed and a new file begun",
                                  path_.string(), kind);
        }
      } else {
        err = S_ISDIR(found.st_mode) ? EISDIR : errno;
      }
    }
    if (fd < 0)
      return Error(
          fmt::format("failed to open log file {}: {}", path_.string(), os_error_text(err)));
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
  }

  Status restart_file() {
    close_file();
    if (::unlinkat(folder_.fd(), name_.c_str(), 0) != 0 && errno != ENOENT)
      return Error(
          fmt::format("failed to remove log file {}: {}", path_.string(), os_error_text(errno)));
    return open_file();
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  std::mutex mu_;
  file::Folder folder_;
  std::string name_;
  std::filesystem::path path_;
  std::uint64_t max_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string buffer_;
  std::string replaced_;
};

// The application as seen from page-record tasks; cleared on exit.
struct PageLink {
  std::mutex mu;
  AppHandle* app = nullptr;
};

constexpr std::string_view kTarget = "velmora_fw::log";

// Set while a record's own notices are logged, so that they add no more.
thread_local bool t_noticing = false;

bool path_covers(std::string_view path, std::string_view target) {
  if (target.size() < path.size() || target.substr(0, path.size()) != path) return false;
  return target.size() == path.size() || target.substr(path.size(), 2) == "::";
}

}  // namespace

int page_level(flog::Level level) {
  switch (level) {
    case flog::Level::Trace:
      return 1;
    case flog::Level::Debug:
      return 2;
    case flog::Level::Info:
      return 3;
    case flog::Level::Warn:
      return 4;
    case flog::Level::Error:
      return 5;
  }
  return 0;
}

std::string format_line(std::chrono::system_clock::time_point when, TimezoneStrategy tz,
                        flog::Level level, std::string_view target, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // to_time_t truncates toward zero; times before 1970 round down to the second.
  if (std::chrono::system_clock::from_time_t(t) > when) --t;
  std::tm tm{};
  if (tz == TimezoneStrategy::UseUtc)
    ::gmtime_r(&t, &tm);
  else
    ::localtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     flog::level_name(level), message);
}

Builder::Builder() : targets_{Target::stdout_(), Target::log_dir()} {}

Builder& Builder::clear_targets() {
  targets_.clear();
  return *this;
}
Builder& Builder::target(Target t) {
  targets_.push_back(std::move(t));
  return *this;
}
Builder& Builder::level(flog::LevelFilter filter) {
  level_ = filter;
  return *this;
}
Builder& Builder::level_for(std::string module_path, flog::LevelFilter filter) {
  module_levels_[std::move(module_path)] = filter;
  return *this;
}
Builder& Builder::timezone_strategy(TimezoneStrategy tz) {
  tz_ = tz;
  return *this;
}
Builder& Builder::max_file_size(std::uint64_t bytes) {
  max_file_size_ = bytes;
  return *this;
}
Builder& Builder::clock(Clock clock) {
  clock_ = std::move(clock);
  return *this;
}

PluginPtr Builder::build() const { return std::make_shared<LogPlugin>(*this); }

struct LogPlugin::Impl : flog::Logger {
  Builder settings;
  std::shared_ptr<PageLink> page = std::make_shared<PageLink>();
  // One entry per target, in order; file targets have their sink.
  std::vector<std::shared_ptr<FileSink>> files;
  std::mutex stdout_mu;
  bool installed = false;

  explicit Impl(const Builder& b) : settings(b) {}

  flog::LevelFilter filter_for(std::string_view target) const {
    flog::LevelFilter filter = settings.level_;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [path, f] : settings.module_levels_) {
      if (!path_covers(path, target)) continue;
      if (!matched || path.size() >= best) {
        best = path.size();
        filter = f;
        matched = true;
      }
    }
    return filter;
  }

  flog::LevelFilter max_filter() const {
    int max = static_cast<int>(settings.level_);
    for (const auto& [path, f] : settings.module_levels_) max = std::max(max, static_cast<int>(f));
    return static_cast<flog::LevelFilter>(max);
  }

  bool enabled(flog::Level level, std::string_view target) const override {
    return static_cast<int>(level) <= static_cast<int>(filter_for(target));
  }

  void log(const flog::Record& record) override {
    if (!enabled(record.level, record.target)) return;
    auto now = settings.clock_ ? settings.clock_() : std::chrono::system_clock::now();
    std::string line = format_line(now, settings.tz_, record.level, record.target, record.message);
    for (std::size_t i = 0; i < settings.targets_.size(); ++i) {
      switch (settings.targets_[i].kind) {
        case Target::Kind::Stdout:
        case Target::Kind::Stderr: {
          std::FILE* out = settings.targets_[i].kind == Target::Kind::Stdout ? stdout : stderr;
          std::lock_guard lock(stdout_mu);
          std::fwrite(line.data(), 1, line.size(), out);
          std::fputc('\n', out);
          std::fflush(out);
          break;
        }
        case Target::Kind::LogDir:
        case Target::Kind::Folder:
          if (i < files.size() && files[i]) files[i]->write(line);
          break;
        case Target::Kind::Webview:
          send_to_pages(line, record.level);
          break;
      }
    }
    tell_notices();
  }

  // Warns of what a file target removed from its path, after the record that found it.
  void tell_notices() {
    if (t_noticing) return;
    t_noticing = true;
    for (const auto& f : files)
      if (f)
        if (std::string notice = f->take_notice(); !notice.empty())
          flog::warn(kTarget, "{}", notice);
    t_noticing = false;
  }

  void send_to_pages(const std::string& line, flog::Level level) {
    nlohmann::ordered_json payload = {{"message", line}, {"level", page_level(level)}};
    Runtime::global().spawn([link = page, payload = std::move(payload)] {
      std::lock_guard lock(link->mu);
      if (!link->app) return;
      try {
        link->app->emit(kPageEvent, payload);
      } catch (...) {
        // A record that cannot reach the pages is dropped.
      }
    });
  }
};

LogPlugin::LogPlugin(const Builder& settings) : impl_(std::make_shared<Impl>(settings)) {}

LogPlugin::~LogPlugin() { detach(); }

Status LogPlugin::setup(AppHandle& app) {
  std::vector<std::shared_ptr<FileSink>> files(impl_->settings.targets_.size());
  for (std::size_t i = 0; i < impl_->settings.targets_.size(); ++i) {
    const Target& t = impl_->settings.targets_[i];
    if (t.kind != Target::Kind::LogDir && t.kind != Target::Kind::Folder) continue;
    std::filesystem::path dir = t.folder;
    // The program's own steps of the folder's path, never followed: the log
    // folder and the application's folder above it, or a folder target itself.
    std::size_t owned = 1;
    if (t.kind == Target::Kind::LogDir) {
      auto resolved = app.path(BaseDir::AppLog);
      if (!resolved) return resolved.error();
      dir = *resolved;
      owned = 2;
    }
    auto folder = file::Folder::open(dir, owned, true);
    if (!folder)
      return Error(fmt::format("failed to create log directory {}: {}", dir.string(),
                               folder.error().message()));
    std::filesystem::path name = t.file_name.value_or(app.context().product_name);
    name.replace_extension("log");
    auto sink = std::make_shared<FileSink>(std::move(*folder), name.filename().string(),
                                           impl_->settings.max_file_size_);
    if (auto st = sink->start(); !st) return st;
    files[i] = std::move(sink);
  }
  impl_->files = std::move(files);
  {
    std::lock_guard lock(impl_->page->mu);
    impl_->page->app = &app;
  }
  flog::set_max_level(impl_->max_filter());
  flog::set_logger(impl_);
  impl_->installed = true;
  impl_->tell_notices();
  return {};
}

void LogPlugin::on_exit(AppHandle&) { detach(); }

void LogPlugin::detach() {
  std::lock_guard lock(impl_->page->mu);
  impl_->page->app = nullptr;
}

std::shared_ptr<flog::Logger> LogPlugin::logger() const {
  if (!impl_->installed) return nullptr;
  return impl_;
}

std::vector<std::filesystem::path> LogPlugin::files() const {
  std::vector<std::filesystem::path> out;
  for (const auto& f : impl_->files)
    if (f) out.push_back(f->path());
  return out;
}

}  // namespace velmora::fw::plugins::log
