#include "framework/plugins/single_instance.hpp"

#include "framework/plugins/deep_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/runtime/thread.hpp"

namespace velmora::fw::plugins::single_instance {

namespace {

constexpr const char* kTarget = "velmora_fw::single_instance";

std::string own_cwd() {
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The process and user of the peer (as it connected), when the system tells them.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// The peer runs as the same user as this process.
bool same_user(int fd) {
  auto peer = peer_of(fd);
  return peer && peer->uid == getuid();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// The exclusive lock launches take turns on, held while it lives. The kernel
// drops it with the descriptor, so a launch that dies holding it blocks no
// later one.
class LaunchLock {
 public:
  explicit LaunchLock(const std::string& path) {
    std::string why;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd_ < 0) {
      why = Error::last_os().message();
    } else if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
      why = "not a file of this user";
    } else {
      while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        why = Error::last_os().message();
        break;
      }
    }
    if (why.empty()) return;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    log::warn(kTarget, "cannot lock {} ({}); launches at the same moment may both start", path,
              why);
  }
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;
  ~LaunchLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// One connection being read: its bytes so far and when it must be complete.
struct Pending {
  int fd;
  pid_t peer;  // the process that connected
  std::string bytes;
  Clock::time_point accepted;
  Clock::time_point deadline;
};

constexpr auto kGrace = std::chrono::milliseconds(kDropGraceMs);

int ms_until(Clock::time_point when, Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return int(std::clamp<long long>(left, 0, 60'000));
}

// The listener's warnings: the first of each kind at once, the rest of its
// burst counted and told in one summary once the kind has been quiet for
// kWarnQuietMs, so that a flood of connections costs a few records, not one
// each.
class BurstWarnings {
 public:
  void warn(const std::string& kind, std::string message, Clock::time_point now) {
    auto [it, fresh] = bursts_.try_emplace(kind);
    Burst& b = it->second;
    b.last_at = now;
    if (fresh) {
      log::warn(kTarget, "{}", message);
      return;
    }
    ++b.more;
    b.last = std::move(message);
  }

  // Tells the bursts that have been quiet long enough (every one when `all`).
  void flush(Clock::time_point now, bool all = false) {
    for (auto it = bursts_.begin(); it != bursts_.end();) {
      if (!all && now < it->second.last_at + kQuiet) {
        ++it;
        continue;
      }
      if (it->second.more > 0)
        log::warn(kTarget, "{} ({} more times)", it->second.last, it->second.more);
      it = bursts_.erase(it);
    }
  }

  // When the next burst falls quiet, if any is open.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> out;
    for (const auto& [kind, b] : bursts_)
      if (!out || b.last_at + kQuiet < *out) out = b.last_at + kQuiet;
    return out;
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(kWarnQuietMs);
  struct Burst {
    std::size_t more = 0;
    std::string last;
    Clock::time_point last_at;
  };
  std::map<std::string, Burst> bursts_;
};

class SingleInstance : public Plugin, public std::enable_shared_from_this<SingleInstance> {
 public:
  explicit SingleInstance(Callback cb) : callback_(std::move(cb)) {}
  ~SingleInstance() override {
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  std::string name() const override { return "single-instance"; }

  Status setup(AppHandle& app) override {
    const std::string& id = app.context().identifier;
    path_ = socket_path(id);
    const bool logging = log::logger() != nullptr;
    Claim found = claim(path_, lock_path(id));
    // The log is set up after this plugin: what went unheard is told once the
    // application is built, when the main thread runs what was posted to it.
    if (!logging && !found.warning.empty()) {
      AppHandle* a = &app;
      Runtime::global().spawn([a, warning = found.warning] {
        (void)a->run_on_main_thread([warning] { log::warn(kTarget, "{}", warning); });
      });
    }
    if (found.kind == Claim::Kind::Running) {
      write_all(found.fd, encode_message(own_cwd(), process_arguments()));
      shutdown(found.fd, SHUT_WR);
      close(std::exchange(found.fd, -1));
      std::fflush(nullptr);
      _exit(0);
    }
    if (found.kind != Claim::Kind::Listening) return {};
    std::swap(listener_, found.fd);
    dev_ = found.dev;
    ino_ = found.ino;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::warn(kTarget, "listening on {}: {}", path_, Error::last_os().message());
      stop_listening();
      return {};
    }
    AppHandle* a = &app;
    auto self = shared_from_this();
    auto thread = Thread::spawn({"single-instance", 0}, [self, a] { self->serve(*a); });
    if (!thread) {
      log::warn(kTarget, "starting the single-instance listener: {}", thread.error().message());
      stop_listening();
      return {};
    }
    thread->detach();
    std::lock_guard lock(mu_);
    listening_ = true;
    return {};
  }

  void on_exit(AppHandle&) override {
    std::lock_guard lock(mu_);
    if (!listening_ || stopping_) return;
    stopping_ = true;
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    remove_socket_file();
  }

 private:
  // Closes what setup opened when the listener cannot run.
  void stop_listening() {
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    remove_socket_file();
  }

  // Only the file this instance bound: when it was deleted under the running
  // instance, the file there now belongs to a later one.
  void remove_socket_file() {
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      unlink(path_.c_str());
  }

  // Until the main thread has run everything posted to it so far. Nothing is
  // asked of an application that already exits. After each
  // hand-over the listener waits so: the window requests of a flood of
  // launches never pile up in front of the page's calls, and the launches
  // wait in the socket's queue instead.
  void wait_for_main_thread(AppHandle& app) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !app.run_on_main_thread([ran] { ran->set_value(); })) return;
    }
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
  }

  void serve(AppHandle& app) {
    // Plugins set up after this one must not see a hand-over before their own
    // set-up: the main thread runs posted tasks only once the application is built.
    wait_for_main_thread(app);
    std::deque<Pending> pending;
    std::vector<pollfd> fds;
    // Accepting pauses briefly when the process has no descriptor left.
    Clock::time_point paused_until{};
    for (;;) {
      auto now = Clock::now();
      // With every place taken by a connection still in its grace, the next
      // waits in the socket's queue until one is done or may be dropped.
      Clock::time_point resume = paused_until;
      if (pending.size() >= kMaxPending)
        resume = std::max(resume, pending.front().accepted + kGrace);
      const bool paused = now < resume;
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({paused ? -1 : listener_, POLLIN, 0});
      int timeout = -1;
      auto sooner = [&](Clock::time_point when) {
        int left = ms_until(when, now);
        if (timeout < 0 || left < timeout) timeout = left;
      };
      for (const auto& p : pending) {
        fds.push_back({p.fd, POLLIN, 0});
        sooner(p.deadline);
      }
      if (paused) sooner(resume);
      if (auto quiet = warnings_.next_deadline()) sooner(*quiet);
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        log::warn(kTarget, "waiting on {}: {}", path_, Error::last_os().message());
        break;
      }
      if (n > 0 && fds[0].revents) break;  // the application exits

      // Connections first (their entries follow the two fixed ones), then new ones.
      now = Clock::now();
      std::deque<Pending> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        short ev = n > 0 ? fds[i + 2].revents : 0;
        if (ev && read_some(p, app)) continue;
        if (now >= p.deadline) {
          warnings_.warn(
              "late",
              fmt::format("a single-instance message was not complete within {} ms", kReadLimitMs),
              now);
          close(p.fd);
          continue;
        }
        still.push_back(std::move(p));
      }
      pending.swap(still);
      if (!paused && !accept_all(pending, app))
        paused_until = Clock::now() + std::chrono::milliseconds(100);
      warnings_.flush(Clock::now());
    }
    for (auto& p : pending) close(p.fd);
    warnings_.flush(Clock::now(), true);
    std::lock_guard lock(mu_);
    close(listener_);
    listener_ = -1;
  }

  // Accepts what waits while there is a place for it; false when the process is
  // out of descriptors.
  bool accept_all(std::deque<Pending>& pending, AppHandle& app) {
    for (;;) {
      if (pending.size() >= kMaxPending) {
        // What arrived meanwhile is read before any connection is given up.
        std::erase_if(pending, [&](Pending& q) { return read_some(q, app); });
      }
      if (pending.size() >= kMaxPending) {
        // Only a connection that had its grace to write is dropped for a newer one.
        if (Clock::now() < pending.front().accepted + kGrace) return true;
        warnings_.warn("full",
                       fmt::format("more than {} single-instance connections at once; dropping "
                                   "the oldest",
                                   kMaxPending),
                       Clock::now());
        close(pending.front().fd);
        pending.pop_front();
      }
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        warnings_.warn("accept",
                       fmt::format("accepting on {}: {}", path_, Error::os(err).message()),
                       Clock::now());
        return err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM;
      }
      auto peer = peer_of(conn);
      if (!peer || peer->uid != getuid()) {
        warnings_.warn("peer",
                       fmt::format("refused a single-instance connection from {}",
                                   peer ? fmt::format("user {}", peer->uid) : "an unknown user"),
                       Clock::now());
        close(conn);
        continue;
      }
      // A launch has mostly written its whole message by now: read at once, so
      // a burst of launches never fills the pending list.
      auto now = Clock::now();
      Pending p{conn, peer->pid, {}, now, now + std::chrono::milliseconds(kReadLimitMs)};
      if (read_some(p, app)) continue;
      // A launch makes one connection: a process holding more unfinished is
      // given up on for its own oldest, not for anyone else's.
      auto of_peer = [&] {
        return std::count_if(pending.begin(), pending.end(),
                             [&](const Pending& q) { return q.peer == p.peer; });
      };
      if (std::size_t(of_peer()) >= kMaxPendingPerPeer)
        std::erase_if(pending, [&](Pending& q) { return q.peer == p.peer && read_some(q, app); });
      if (std::size_t(of_peer()) >= kMaxPendingPerPeer) {
        auto oldest = std::find_if(pending.begin(), pending.end(),
                                   [&](const Pending& q) { return q.peer == p.peer; });
        warnings_.warn("crowd",
                       fmt::format("process {} holds more than {} unfinished single-instance "
                                   "connections; dropping its oldest",
                                   p.peer, kMaxPendingPerPeer),
                       now);
        close(oldest->fd);
        pending.erase(oldest);
      }
      pending.push_back(std::move(p));
    }
  }

  // Reads what the connection has; true when it is done with (handed over or dropped).
  bool read_some(Pending& p, AppHandle& app) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) {
        warnings_.warn(
            "read",
            fmt::format("reading a single-instance message: {}", Error::last_os().message()),
            Clock::now());
        close(p.fd);
        return true;
      }
      if (n == 0) break;
      p.bytes.append(buf, std::size_t(n));
      if (p.bytes.size() > kMaxMessage) {
        warnings_.warn("long", "single-instance message too long", Clock::now());
        close(p.fd);
        return true;
      }
    }
    auto message = decode_message(p.bytes);
    if (!message)
      warnings_.warn(
          "decode", fmt::format("reading a single-instance message: {}", message.error().message()),
          Clock::now());
    close(p.fd);
    if (!message) return true;
    auto& [cwd, args] = *message;
    // URLs of the program's scheme on the later launch's command line go to
    // the deep-link plugin before the callback runs.
    catch_panic([&] {
      if (auto links = std::dynamic_pointer_cast<DeepLinkPlugin>(app.plugin("deep-link")))
        links->open_args(app, args);
    });
    catch_panic([&] { callback_(app, std::move(args), std::move(cwd)); });
    wait_for_main_thread(app);
    return true;
  }

  Callback callback_;
  std::string path_;
  std::mutex mu_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool listening_ = false;
  bool stopping_ = false;
  BurstWarnings warnings_;  // the listener thread's own
};

}  // namespace

std::string socket_path(std::string_view identifier) {
  std::string id(identifier);
  for (auto& c : id) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + id + "_si.sock";
}

std::string lock_path(std::string_view identifier) {
  std::string path = socket_path(identifier);
  path.replace(path.size() - 4, 4, "lock");
  return path;
}

namespace {

// Warns, and keeps the text with the claim for the application to tell once its
// log is set up.
template <class... Args>
void warn(Claim& out, fmt::format_string<Args...> format, Args&&... args) {
  out.warning = fmt::format(format, std::forward<Args>(args)...);
  log::warn(kTarget, "{}", out.warning);
}

}  // namespace

Claim::Claim(Claim&& other) noexcept { *this = std::move(other); }

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    kind = other.kind;
    fd = std::exchange(other.fd, -1);
    dev = other.dev;
    ino = other.ino;
    warning = std::move(other.warning);
  }
  return *this;
}

Claim::~Claim() {
  if (fd >= 0) close(fd);
}

Claim claim(const std::string& path, const std::string& lock) {
  Claim out;
  sockaddr_un addr;
  if (!fill_address(path, addr)) {
    warn(out, "single-instance socket path too long: {}", path);
    return out;
  }
  LaunchLock turn(lock);
  // Only a socket of this user's is connected to or removed: whatever else is
  // at the path (a link, another kind of file, another user's file) is left
  // alone, and the launch starts without a listener.
  struct stat found;
  const bool exists = lstat(path.c_str(), &found) == 0;
  if (!exists && errno != ENOENT) {
    warn(out, "examining {}: {}", path, Error::last_os().message());
    return out;
  }
  if (exists && (!S_ISSOCK(found.st_mode) || found.st_uid != getuid())) {
    warn(out, "{} is {}; starting without single-instance", path,
         S_ISLNK(found.st_mode)     ? "a symbolic link"
         : !S_ISSOCK(found.st_mode) ? "not a socket"
                                    : "another user's socket");
    return out;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    warn(out, "single-instance socket: {}", Error::last_os().message());
    return out;
  }
  out.fd = fd;
  // No file: nobody to connect to. A link planted between the look above and
  // the bind below makes the bind fail: bind never follows one.
  int r = -1;
  int err = ENOENT;
  if (exists) {
    while ((r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
           errno == EINTR) {
    }
    err = errno;
  }
  if (r == 0) {
    if (!same_user(fd)) {
      warn(out, "{} belongs to another user; starting without single-instance", path);
      return out;
    }
    out.kind = Claim::Kind::Running;
    return out;
  }
  close(std::exchange(out.fd, -1));
  if (err != ENOENT && err != ECONNREFUSED) {
    warn(out, "connecting to {}: {}", path, Error::os(err).message());
    return out;
  }
  // Nobody listens: there is no file, or one left by an instance that ended
  // without removing it. With the lock held no other launch is between its
  // connect and its listen, so the file removed here is never a live listener's.
  // It is removed only while it is still the socket looked at.
  struct stat again;
  if (exists && lstat(path.c_str(), &again) == 0 && again.st_dev == found.st_dev &&
      again.st_ino == found.st_ino)
    unlink(path.c_str());
  out.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool bound = out.fd >= 0 && bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Only this user may connect; nobody can before the listen below. Every
  // connection's user is checked as well.
  struct stat st;
  if (!bound || chmod(path.c_str(), 0600) != 0 || listen(out.fd, SOMAXCONN) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    warn(out, "listening on {}: {}", path, Error::last_os().message());
    if (bound) unlink(path.c_str());
    return out;
  }
  out.kind = Claim::Kind::Listening;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out = utf8::lossy(cwd);
  out.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back('\0');
    out += utf8::lossy(args[i]);
  }
  return out;
}

Result<std::pair<std::string, std::vector<std::string>>> decode_message(std::string_view bytes) {
  if (auto valid = utf8::validate(bytes); !valid) return std::move(valid).error();
  std::string_view text = bytes;
  std::size_t split = text.find(std::string_view("\0\0", 2));
  if (split == std::string::npos)
    return std::pair<std::string, std::vector<std::string>>(std::string(text), {});
  std::string cwd(text.substr(0, split));
  std::string_view rest = text.substr(split + 2);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find('\0', start);
    args.emplace_back(
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::pair<std::string, std::vector<std::string>>(std::move(cwd), std::move(args));
}

PluginPtr init(Callback callback) { return std::make_shared<SingleInstance>(std::move(callback)); }

}  // namespace velmora::fw::plugins::single_instance
