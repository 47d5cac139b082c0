// The Fox server bridge: TCP connections to Fox game servers, the frame codec,
// the reader and heartbeat threads of each connection, the directory of
// servers that may be reached, and the bodies of the three Fox commands.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "framework/ipc/channel.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/error.hpp"
#include "framework/runtime/mutex.hpp"

namespace velmora::fox_socket {

// An IPv4 address.
struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};

  std::uint32_t bits() const {
    return std::uint32_t(octets[0]) << 24 | std::uint32_t(octets[1]) << 16 |
           std::uint32_t(octets[2]) << 8 | octets[3];
  }
  std::string to_string() const;
  friend bool operator==(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct Ipv4Hash {
  std::size_t operator()(const Ipv4Addr& a) const { return std::hash<std::uint32_t>()(a.bits()); }
};

// Strict dotted quad: four groups of 1..3 digits, each at most 255, no leading
// zero in a group of more than one digit, nothing before, between or after.
std::optional<Ipv4Addr> parse_ipv4(std::string_view text);

// False for loopback, private, shared, link-local, documentation, multicast and
// reserved ranges (and 0.0.0.0/8); true for every other address.
bool is_public(Ipv4Addr addr);

// One top-level length-delimited field of a protobuf message.
struct Field {
  std::uint64_t number = 0;
  std::span<const std::uint8_t> value;
};

// Walks the top-level fields of a protobuf message and yields those of wire
// type 2, lazily and in order. The walk ends quietly at the first malformed
// field or at a wire type it cannot skip (3, 4, 6, 7).
class LengthDelimited {
 public:
  explicit LengthDelimited(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::optional<Field> next();

 private:
  std::span<const std::uint8_t> rest_;
  bool done_ = false;
};

inline LengthDelimited length_delimited(std::span<const std::uint8_t> bytes) {
  return LengthDelimited(bytes);
}

// Public IPv4 addresses named by the payload of a command-1001 or
// command-3005 frame, in order of appearance (repeats kept).
std::vector<Ipv4Addr> named_servers(std::span<const std::uint8_t> payload, std::uint16_t command);

inline constexpr std::uint16_t kServerList = 1001;
inline constexpr std::uint16_t kServerHints = 3005;
inline constexpr std::uint16_t kHeartbeat = 100;

// The two bootstrap servers, always admitted.
struct Bootstrap {
  Ipv4Addr first;
  Ipv4Addr second;
  bool contains(Ipv4Addr a) const { return a == first || a == second; }
};

// A connected socket descriptor; closed when the Stream is destroyed.
class Stream {
 public:
  Stream() = default;
  explicit Stream(int fd) : fd_(fd) {}
  Stream(Stream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int fd() const { return fd_; }
  // Writes every byte, retrying partial and interrupted writes; never raises SIGPIPE.
  fw::Status write_all(std::span<const std::uint8_t> bytes);
  // Shuts both directions down; errors are ignored.
  void shutdown_both();

 private:
  int fd_ = -1;
};

}  // namespace velmora::fox_socket

namespace velmora {

// Servers learned from the frames of the servers themselves. Only grows, up to
// kMaxServers addresses in all: an address named once the directory is full is
// not learned.
struct FoxDirectory {
  static constexpr std::size_t kMaxServers = 1024;

  std::unordered_set<fox_socket::Ipv4Addr, fox_socket::Ipv4Hash> listed_servers;
  std::unordered_set<fox_socket::Ipv4Addr, fox_socket::Ipv4Hash> known_servers;

  // The learning step for one frame that arrived from `server`. False when
  // the frame named an address that the full directory did not take.
  bool learn(const fox_socket::Bootstrap& bootstrap, fox_socket::Ipv4Addr server,
             std::uint16_t command, std::span<const std::uint8_t> payload);
};

}  // namespace velmora

namespace velmora::fox_socket {

using SharedStream = std::shared_ptr<fw::Mutex<Stream>>;

// What one connection may hold queued for sending, in bytes: each send counts
// its body and kSendCost for its bookkeeping. A send past it is refused with
// "send queue full ({} bytes waiting)"; one send is always taken when none waits.
inline constexpr std::size_t kSendQueueBytes = std::size_t(16) << 20;
inline constexpr std::size_t kSendCost = 512;

class Connection;
using SharedConnection = std::shared_ptr<Connection>;
using Connections = std::unordered_map<std::uint32_t, SharedConnection>;
using SharedConnections = std::shared_ptr<fw::Mutex<Connections>>;

// One open connection as the table holds it.
class Connection {
 public:
  using Done = std::function<void(fw::Status)>;

  Connection(SharedStream stream, fw::ChannelPtr channel,
             std::chrono::milliseconds write_timeout = std::chrono::seconds(10))
      : stream(std::move(stream)), channel(std::move(channel)), write_timeout(write_timeout) {}

  const SharedStream stream;  // the write handle, used under the stream lock
  // The page channel (may be null); a close ends the reader's wait for room on it.
  const fw::ChannelPtr channel;
  // How long a write may wait without the peer taking a byte.
  const std::chrono::milliseconds write_timeout;
  // Withdraws the close that the end of the channel's page would bring once dropped.
  std::shared_ptr<void> page_end;

  // Set once the connection has ended: the text every send still queued on it
  // answers. The first text stays: the error of the write that failed (a send's
  // or the heartbeat's), else "not connected" from the close.
  std::optional<std::string> ended() const;
  void end(std::string text);
  // Waits up to `wait` for the end; true once ended.
  bool wait_ended(std::chrono::milliseconds wait) const;

  // Counts a send in, or refuses it when the queue is full; release gives it back.
  bool reserve(std::size_t cost, std::size_t& waiting);
  void release(std::size_t cost);

  // Answers every write still queued, the one in progress included, with the
  // text of the end. For the close, once the connection has ended.
  void answer_queued();

 private:
  friend struct Writer;

  // One frame waiting to be written, or being written.
  struct Write {
    std::vector<std::uint8_t> frame;
    std::size_t sent = 0;
    // While it waits for room: when the write time-out ends it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::string> refused;  // fails the connection when its turn comes
    Done done;                           // emptied once answered
  };
  using WritePtr = std::shared_ptr<Write>;

  mutable std::mutex mu_;
  mutable std::condition_variable ended_cv_;
  std::optional<std::string> ended_;
  std::size_t queued_ = 0;
  std::deque<WritePtr> writes_;  // in the order the sends came
  WritePtr current_;             // taken from the front, being written
  bool writing_ = false;         // a writer runs or waits for room on the socket
};
using SharedDirectory = std::shared_ptr<fw::Mutex<FoxDirectory>>;

inline constexpr std::size_t kMaxBody = 65528;
// Bound on an inflated payload; a body inflating past it ends the connection.
inline constexpr std::size_t kMaxInflated = std::size_t(64) << 20;

// One plain frame: length, command, flags 0, body, Adler-32. The body must be
// at most kMaxBody bytes.
std::vector<std::uint8_t> encode_frame(std::uint16_t command, std::span<const std::uint8_t> body);

// Writes one plain frame under the stream lock. Fails with
// "{}-byte body is too long" (nothing written), "socket poisoned", or the
// system error of the write.
fw::Status send_frame(fw::Mutex<Stream>& stream, std::uint16_t command,
                      std::span<const std::uint8_t> body);

// Inflates one zlib stream into `out` after what it already holds; exactly the
// streams that zlib inflates pass, with zlib's output. Fails with
// "corrupt deflate stream", "incomplete deflate stream", or
// "inflated body exceeds {} bytes" past `limit` bytes of output.
fw::Status inflate_into(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out,
                        std::size_t limit = kMaxInflated);

// The receive loop of a connection: unframes, verifies and inflates each
// frame, lets the directory learn from it, then passes it to the channel as
// command + payload, waiting while the channel is full. Success when the
// server ended the connection between frames, or when the connection was
// closed while the loop waited for room (that frame is dropped); otherwise the
// error that ended it. `read` is closed on return.
fw::Status read_frames(Stream read, Ipv4Addr server, const Bootstrap& bootstrap,
                       fw::ChannelPtr channel, const SharedDirectory& directory,
                       std::size_t inflate_limit = kMaxInflated);

// Removes the connection from the table, ends its queued sends and the
// reader's wait for room on the channel, and shuts its socket down. Never
// fails; a missing id, or a poisoned table lock, does nothing.
void close(const SharedConnections& connections, std::uint32_t id);

// Queues one plain frame behind the connection's earlier writes and answers
// `done` once it is on the wire or has failed. The writes go out without
// blocking: a write the peer does not take waits on the runtime's reactor,
// holding no thread, until the socket has room or the connection's write
// time-out passes with no byte taken ("Resource temporarily unavailable (os
// error 11)"). A failed write, or a body over kMaxBody ("{}-byte body is too
// long", nothing written) when its turn comes, ends the connection with that
// error and closes it; the writes behind it answer the same text. Writes on a
// connection that has ended answer the text of its end.
void write_frame_later(const SharedConnection& conn, const SharedConnections& connections,
                       std::uint32_t id, std::uint16_t command, std::vector<std::uint8_t> body,
                       Connection::Done done);

// The compiled-in bootstrap servers.
Bootstrap default_bootstrap();

// Header parsing of fox_send, exposed for tests: a decimal number with an
// optional leading '+', at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace velmora::fox_socket

namespace velmora {

// The bridge's managed state.
class FoxSockets {
 public:
  struct Config {
    fox_socket::Bootstrap bootstrap;
    std::chrono::milliseconds heartbeat_interval{20000};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
  };

  // The bootstrap servers compiled in (VELMORA_FOX_BOOTSTRAP).
  FoxSockets();
  FoxSockets(fox_socket::Ipv4Addr first, fox_socket::Ipv4Addr second);
  explicit FoxSockets(Config config);
  static std::shared_ptr<FoxSockets> create() { return std::make_shared<FoxSockets>(); }

  // The address to connect to for the page's host text, or nothing when the
  // host is not a bootstrap or learned server.
  std::optional<fox_socket::Ipv4Addr> allowed(std::string_view host) const;

  const Config& config() const { return config_; }

  fox_socket::SharedConnections connections =
      std::make_shared<fw::Mutex<fox_socket::Connections>>();
  fox_socket::SharedDirectory directory = std::make_shared<fw::Mutex<FoxDirectory>>();
  std::atomic<std::uint32_t> next_id{0};

 private:
  Config config_;
};

// Command bodies. Each answers through `done`; an error's message() is the
// text the page receives.
void fox_connect(std::shared_ptr<FoxSockets> sockets, std::string host, std::uint16_t port,
                 fw::ChannelPtr on_event, std::function<void(fw::Result<std::uint32_t>)> done);

// Raw bytes, or a JSON value that must be an array of byte values.
using FoxSendBody = std::variant<std::vector<std::uint8_t>, nlohmann::json>;

void fox_send(std::shared_ptr<FoxSockets> sockets, FoxSendBody body,
              std::optional<std::string> fox_socket_header,
              std::optional<std::string> fox_command_header, std::function<void(fw::Status)> done);

void fox_close(std::shared_ptr<FoxSockets> sockets, std::uint32_t id,
               std::function<void(fw::Status)> done);

}  // namespace velmora
