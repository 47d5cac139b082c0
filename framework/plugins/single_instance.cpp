#include "framework/plugins/single_instance.hpp"

#include "framework/plugins/deep_link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/codec/utf8.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"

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

// The peer runs as the same user as this process.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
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

class SingleInstance : public Plugin, public std::enable_shared_from_this<SingleInstance> {
 public:
  explicit SingleInstance(Callback cb) : callback_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }

  Status setup(AppHandle& app) override {
    path_ = socket_path(app.context().identifier);
    sockaddr_un addr;
    if (!fill_address(path_, addr)) {
      log::warn(kTarget, "single-instance socket path too long: {}", path_);
      return {};
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      log::warn(kTarget, "single-instance socket: {}", Error::last_os().message());
      return {};
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!same_user(fd)) {
        close(fd);
        log::warn(kTarget, "{} belongs to another user; starting without single-instance", path_);
        return {};
      }
      write_all(fd, encode_message(own_cwd(), process_arguments()));
      shutdown(fd, SHUT_WR);
      close(fd);
      std::fflush(nullptr);
      _exit(0);
    }
    int err = errno;
    close(fd);
    if (err != ENOENT && err != ECONNREFUSED) {
      log::warn(kTarget, "connecting to {}: {}", path_, Error::os(err).message());
      return {};
    }
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0) {
      log::warn(kTarget, "listening on {}: {}", path_, Error::last_os().message());
      if (listener_ >= 0) close(listener_);
      listener_ = -1;
      return {};
    }
    AppHandle* a = &app;
    auto self = shared_from_this();
    Runtime::global().spawn_blocking_detached([self, a] { self->serve(*a); });
    return {};
  }

  void on_exit(AppHandle&) override {
    std::lock_guard lock(mu_);
    if (listener_ < 0) return;
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    unlink(path_.c_str());
  }

 private:
  void serve(AppHandle& app) {
    for (;;) {
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::lock_guard lock(mu_);
        if (!stopping_)
          log::warn(kTarget, "accepting on {}: {}", path_, Error::last_os().message());
        close(listener_);
        listener_ = -1;
        return;
      }
      if (!same_user(conn)) {
        close(conn);
        continue;
      }
      timeval tv{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string bytes;
      char buf[4096];
      bool failed = false;
      for (;;) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          log::warn(kTarget, "reading a single-instance message: {}", Error::last_os().message());
          failed = true;
          break;
        }
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
        if (bytes.size() > (1u << 20)) {
          log::warn(kTarget, "single-instance message too long");
          failed = true;
          break;
        }
      }
      close(conn);
      if (failed) continue;
      auto [cwd, args] = decode_message(bytes);
      // URLs of the program's scheme on the later launch's command line go to
      // the deep-link plugin before the callback runs.
      catch_panic([&] {
        if (auto links = std::dynamic_pointer_cast<DeepLinkPlugin>(app.plugin("deep-link")))
          links->open_args(app, args);
      });
      catch_panic([&] { callback_(app, std::move(args), std::move(cwd)); });
    }
  }

  Callback callback_;
  std::string path_;
  std::mutex mu_;
  int listener_ = -1;
  bool stopping_ = false;
};

}  // namespace

std::string socket_path(std::string_view identifier) {
  std::string id(identifier);
  for (auto& c : id) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + id + "_si.sock";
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

std::pair<std::string, std::vector<std::string>> decode_message(std::string_view bytes) {
  std::string text = utf8::lossy(bytes);
  std::size_t split = text.find(std::string_view("\0\0", 2));
  if (split == std::string::npos) return {text, {}};
  std::string cwd = text.substr(0, split);
  std::string rest = text.substr(split + 2);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find('\0', start);
    args.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {cwd, args};
}

PluginPtr init(Callback callback) { return std::make_shared<SingleInstance>(std::move(callback)); }

}  // namespace velmora::fw::plugins::single_instance
