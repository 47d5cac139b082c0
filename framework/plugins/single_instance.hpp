// The single-instance plugin: a later launch hands its working directory and
// arguments to the running instance over a Unix socket and exits with status 0.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app/app.hpp"

namespace velmora::fw::plugins::single_instance {

using Callback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// "/tmp/" + the identifier with '.' and '-' as '_' + "_si.sock".
std::string socket_path(std::string_view identifier);

// "/tmp/" + the same name + "_si.lock": launches take turns on an exclusive
// lock of this file from their connect to their listen. It lives beside the
// socket so that exactly the launches that share the socket share the lock,
// and it is never removed: a launch waiting on a removed file would hold a
// lock nobody else sees.
std::string lock_path(std::string_view identifier);

// What a launch found at the socket. The descriptor is closed with the claim.
struct Claim {
  enum class Kind {
    Listening,  // nobody listened: `fd` listens there now (non-blocking)
    Running,    // `fd` is connected to the running instance
    Failed,     // warned about; the program starts without a listener
  };
  Kind kind = Kind::Failed;
  int fd = -1;
  // The socket file a listener bound, to tell it from a file put there later.
  dev_t dev = 0;
  ino_t ino = 0;
  // The warning given, if any.
  std::string warning;

  Claim() = default;
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  ~Claim();
};

// Connects to the socket at `socket`, or, when nobody listens there, replaces
// the file with a listener of its own, holding the lock at `lock` throughout:
// of any number of launches at once, exactly one listens and every other is
// connected to it. When the lock cannot be taken the launch warns and goes on
// without it.
Claim claim(const std::string& socket, const std::string& lock);

// The working directory, two zero bytes, the arguments joined by single zero bytes.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);
// The working directory and the arguments of a message; bytes that are not
// UTF-8 fail with the UTF-8 check's text.
Result<std::pair<std::string, std::vector<std::string>>> decode_message(std::string_view bytes);

// How long a connection may take to deliver its whole message, and how many
// connections may be read at once: kMaxPending in all, kMaxPendingPerPeer of
// one process (a launch makes one; beyond that the process's oldest is
// dropped). Beyond kMaxPending the oldest is dropped once it has had
// kDropGraceMs to write; until then later connections wait in the socket's
// queue. A launch writes its message as soon as it is connected.
inline constexpr int kReadLimitMs = 5000;
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kMaxPendingPerPeer = 2;
inline constexpr int kDropGraceMs = 250;
// The longest message read.
inline constexpr std::size_t kMaxMessage = std::size_t(1) << 20;
// The listener warns of the first trouble of a kind at once (a connection
// dropped, late, unreadable or from another user) and of the rest of the burst
// in one record "{the last warning} ({N} more times)" once no more came for
// this long.
inline constexpr int kWarnQuietMs = 1000;

// Sets up during the build: hands over and exits when an instance runs, else
// listens on the socket on a thread of its own, named "single-instance", and
// calls `callback` there for every later launch, from the moment the
// application is built (every plugin set up). Connections are read side by
// side, so a slow one holds up no other. The socket file is removed at exit
// unless another file has taken its place.
PluginPtr init(Callback callback);

}  // namespace velmora::fw::plugins::single_instance
