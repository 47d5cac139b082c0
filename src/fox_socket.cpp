#include "src/fox_socket.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <functional>
#include <optional>
#include <thread>

#include "framework/codec/debug.hpp"
#include "framework/codec/json_errors.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/runtime/thread.hpp"

#ifndef VELMORA_FOX_BOOTSTRAP
#error "VELMORA_FOX_BOOTSTRAP must be defined by the build"
#endif

namespace velmora::fox_socket {

namespace {

constexpr const char* kPoisonedTable = "poisoned lock: another task failed inside";
constexpr std::string_view kLogTarget = "velmora_lib::fox_socket";

// Adler-32 continued over `bytes`; a new sum starts at 1.
std::uint32_t adler(std::span<const std::uint8_t> bytes, std::uint32_t sum = 1) {
  return libdeflate_adler32(sum, bytes.data(), bytes.size());
}

// A receive-side buffer. Below kMapFrom bytes (the heap's own default for
// mapping) it lives on the heap; from there on it is mapped straight from the
// system and grown by remapping, so that a large buffer goes back to the
// system the moment it is released instead of staying with the heap arena of
// the thread that used it. The heap raises its own threshold as large blocks
// come and go; this one stays.
class Block {
 public:
  static constexpr std::size_t kMapFrom = std::size_t(128) << 10;

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { release(); }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // At least `size` bytes, the old contents kept. False when the system has no
  // memory for it; the block is then as it was.
  bool grow(std::size_t size) {
    if (size <= size_) return true;
    if (size < kMapFrom) {
      void* p = std::realloc(data_, size);
      if (!p) return false;
      data_ = static_cast<std::uint8_t*>(p);
      size_ = size;
      return true;
    }
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) return false;
    size = (size + page - 1) / page * page;
    void* p = MAP_FAILED;
#ifdef __linux__
    if (mapped()) p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
#endif
    if (p == MAP_FAILED) {
      p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      if (size_ > 0) std::memcpy(p, data_, size_);
      release();
    }
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
  }

  void release() {
    if (mapped())
      ::munmap(data_, size_);
    else
      std::free(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  bool mapped() const { return size_ >= kMapFrom; }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Buffered reads from a socket that only this reader reads.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(1 << 16) {}

  // Reads exactly out.size() bytes. 0 on success, -1 when the stream ended
  // first, otherwise the errno of the failed read.
  int read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (pos_ == end_) {
        std::size_t want = out.size() - got;
        // Large remainders go straight into the caller's buffer.
        bool direct = want >= buf_.size();
        std::uint8_t* into = direct ? out.data() + got : buf_.data();
        ssize_t n = ::read(fd_, into, direct ? want : buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n == 0) return -1;
        if (direct) {
          got += std::size_t(n);
          continue;
        }
        pos_ = 0;
        end_ = std::size_t(n);
      }
      std::size_t take = std::min(end_ - pos_, out.size() - got);
      std::memcpy(out.data() + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return 0;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

bool read_varint(std::span<const std::uint8_t>& rest, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= rest.size()) return false;
    std::uint8_t b = rest[i];
    v |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = v;
      rest = rest.subspan(i + 1);
      return true;
    }
  }
  return false;
}

std::optional<Ipv4Addr> parse_candidate(std::span<const std::uint8_t> value) {
  // A dotted quad is plain ASCII, so anything that parses is valid UTF-8.
  return parse_ipv4(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// A socket whose connect has begun without waiting; `done` when it completed at once.
struct Connecting {
  Stream stream;
  bool done = false;
};

fw::Result<Connecting> begin_connect(Ipv4Addr addr, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fw::Error::last_os();
  Connecting c{Stream(fd), false};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr.bits());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    c.done = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    return fw::Error::last_os();
  }
  return c;
}

// Once the socket is ready: the connect's own outcome, then blocking writes, no-delay and the
// write time-out.
fw::Status finish_connect(const Stream& s, std::chrono::milliseconds write_timeout) {
  const int fd = s.fd();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fw::Error::last_os();
  if (err != 0) return fw::Error::os(err);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fw::Error::last_os();
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return fw::Error::last_os();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(write_timeout).count();
  timeval tv{};
  tv.tv_sec = time_t(us / 1000000);
  tv.tv_usec = suseconds_t(us % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) return fw::Error::last_os();
  return {};
}

// A header value made of TAB and visible ASCII only.
std::optional<std::string_view> header_text(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string_view(*header);
}

fw::Result<std::vector<std::uint8_t>> byte_array(const nlohmann::json& j) {
  if (!j.is_array()) return fw::Error(fw::json_type_error(j, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto byte = fw::json_unsigned(e, 255, "u8");
    if (!byte) return std::move(byte).error();
    out.push_back(std::uint8_t(*byte));
  }
  return out;
}

// One plain frame under the stream lock.
fw::Status write_frame(fw::Mutex<Stream>& stream, std::uint16_t command,
                       std::span<const std::uint8_t> body) {
  if (body.size() > kMaxBody)
    return fw::Error(fmt::format("{}-byte body is too long", body.size()));
  auto frame = encode_frame(command, body);
  auto [guard, poisoned] = stream.lock();
  if (poisoned) return fw::Error("socket poisoned");
  return guard->write_all(frame);
}

fw::Error connect_failed(const fw::Error& cause) {
  return fw::Error(fmt::format("connecting: {}", cause.message()));
}

// The rest of a connect once its socket is ready: the socket's settings, the id, the table
// entry and the connection's two threads.
fw::Result<std::uint32_t> open_connection(const std::shared_ptr<FoxSockets>& sockets,
                                          Ipv4Addr server, Stream connected,
                                          const fw::ChannelPtr& channel) {
  const auto& cfg = sockets->config();
  if (auto set = finish_connect(connected, cfg.write_timeout); !set)
    return connect_failed(set.error());

  std::uint32_t id = sockets->next_id.fetch_add(1, std::memory_order_relaxed);

  int read_fd = ::fcntl(connected.fd(), F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0) return fw::Error::last_os();
  auto read = std::make_shared<Stream>(read_fd);
  auto conn = std::make_shared<Connection>(
      std::make_shared<fw::Mutex<Stream>>(std::move(connected)), channel, cfg.write_timeout);

  SharedConnections connections = sockets->connections;
  {
    auto [table, poisoned] = connections->lock();
    if (poisoned) return fw::Error(kPoisonedTable);
    (*table)[id] = conn;
  }
  // The connection ends with the page that opened it; when that page is already gone, here.
  if (channel)
    conn->page_end =
        channel->when_page_ends([weak = std::weak_ptr<fw::Mutex<Connections>>(connections), id] {
          if (auto table = weak.lock()) close(table, id);
        });

  SharedDirectory directory = sockets->directory;
  Bootstrap bootstrap = cfg.bootstrap;
  fw::spawn_detached([read, server, bootstrap, channel, directory, connections, id] {
    fw::Status st = read_frames(std::move(*read), server, bootstrap, channel, directory);
    nlohmann::json last = {{"closed", true}};
    if (!st) last["error"] = st.error().message();
    close(connections, id);
    (void)channel->send_json(last);
  });

  // The heartbeat waits for its frame to be written, then for the interval or the end.
  auto interval = cfg.heartbeat_interval;
  fw::spawn_detached([conn, channel, connections, id, interval] {
    for (;;) {
      auto written = std::make_shared<std::promise<fw::Status>>();
      auto outcome = written->get_future();
      write_frame_later(conn, connections, id, kHeartbeat, {},
                        [written](fw::Status st) { written->set_value(std::move(st)); });
      if (!outcome.get()) break;
      (void)channel->send_json({{"sent", 100}});
      if (conn->wait_ended(interval)) break;
    }
    close(connections, id);
  });

  return id;
}

// Inflates the zlib bodies of one connection with zlib's own decoder, so that
// exactly the streams zlib accepts pass, with zlib's output. zlib decodes the
// raw deflate data; the two header bytes are checked here as zlib checks them,
// and the trailing Adler-32 with libdeflate's faster sum. The output goes to a
// block that is kept between bodies up to kKeptRoom and given back above it.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }

  // Asked before the output may grow to a size: true when it may, false when
  // it may not now, or an error to end with.
  using Grant = std::function<fw::Result<bool>(std::size_t)>;

  // With `grant`, a refused growth ends the run with refused() true and the
  // output let go.
  fw::Status run(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out,
                 std::size_t limit, const Grant* grant = nullptr) {
    refused_ = false;
    grant_ = grant;
    fw::Status st = decode(body, out, limit);
    if (room_.size() > kKeptRoom || refused_) room_.release();
    return st;
  }
  bool refused() const { return refused_; }

 private:
  static constexpr std::size_t kFirstRoom = std::size_t(64) << 10;
  static constexpr std::size_t kKeptRoom = std::size_t(1) << 20;

  static fw::Error corrupt() { return fw::Error("corrupt deflate stream"); }
  static fw::Error incomplete() { return fw::Error("incomplete deflate stream"); }
  static fw::Error no_memory() { return fw::Error("inflate: out of memory"); }

  fw::Status decode(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out,
                    std::size_t limit) {
    // The header: method 8, a window of at most 32 KiB, the check bits, and no
    // preset dictionary (zlib asks for one only after reading its four-byte id).
    if (body.size() < 2) return incomplete();
    const unsigned cmf = body[0], flg = body[1];
    if ((cmf << 8 | flg) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7)
      return corrupt();
    if (flg & 0x20) return body.size() < 6 ? incomplete() : corrupt();

    if (ready_) {
      inflateReset(&zs_);
    } else {
      zs_ = z_stream{};
      if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return no_memory();
      ready_ = true;
    }
    zs_.next_in = const_cast<Bytef*>(body.data() + 2);
    zs_.avail_in = uInt(body.size() - 2);

    // One byte past the limit tells "exactly at the limit" from "past it".
    const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
    std::size_t room = std::min(std::max({room_.size(), body.size() * 4, kFirstRoom}), cap);
    std::size_t produced = 0;
    for (;;) {
      if (grant_) {
        auto may = (*grant_)(room);
        if (!may) return std::move(may).error();
        if (!*may) {
          refused_ = true;
          return fw::Error("no room for the inflated body");
        }
      }
      if (!room_.grow(room)) return no_memory();
      const std::size_t free_room = std::min<std::size_t>(room - produced, UINT_MAX);
      zs_.next_out = room_.data() + produced;
      zs_.avail_out = uInt(free_room);
      // Z_FINISH: a body that ends within this call needs no sliding window.
      const int ret = inflate(&zs_, Z_FINISH);
      produced += free_room - zs_.avail_out;
      if (produced > limit) return fw::Error(fmt::format("inflated body exceeds {} bytes", limit));
      if (ret == Z_STREAM_END) break;
      if (ret == Z_MEM_ERROR) return no_memory();
      if (ret != Z_OK && ret != Z_BUF_ERROR) return corrupt();
      if (zs_.avail_out != 0) return incomplete();  // the body ended first
      if (room == cap) return no_memory();
      room = room > cap / 8 ? cap : room * 8;
    }

    // The trailer: the Adler-32 of the output, big-endian, after the deflate data.
    if (zs_.avail_in < 4) return incomplete();
    const std::uint8_t* t = zs_.next_in;
    const std::uint32_t expected =
        std::uint32_t(t[0]) << 24 | std::uint32_t(t[1]) << 16 | std::uint32_t(t[2]) << 8 | t[3];
    if (adler(std::span(room_.data(), produced)) != expected) return corrupt();
    out.insert(out.end(), room_.data(), room_.data() + produced);
    return {};
  }

  z_stream zs_{};
  bool ready_ = false;
  bool refused_ = false;
  const Grant* grant_ = nullptr;
  Block room_;
};

// The channel of a connection that the page closed drops what it still has
// queued; the connection is closed as any other.
void discard_queued(const SharedConnections& connections, std::uint32_t id) {
  fw::ChannelPtr channel;
  {
    auto [table, poisoned] = connections->lock();
    if (poisoned) return;
    auto it = table->find(id);
    if (it == table->end()) return;
    channel = it->second->channel;
  }
  if (channel) channel->discard();
}

}  // namespace

// ---- addresses and the directory ----

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<Ipv4Addr> parse_ipv4(std::string_view t) {
  Ipv4Addr a;
  std::size_t i = 0;
  for (std::size_t g = 0; g < 4; ++g) {
    if (g > 0) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned v = 0;
    while (i < t.size() && i - start < 3 && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
    std::size_t n = i - start;
    if (n == 0 || (n > 1 && t[start] == '0') || v > 255) return std::nullopt;
    a.octets[g] = std::uint8_t(v);
  }
  if (i != t.size()) return std::nullopt;
  return a;
}

bool is_public(Ipv4Addr addr) {
  auto [a, b, c, d] = addr.octets;
  (void)d;
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && c == 2) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

std::optional<Field> LengthDelimited::next() {
  while (!done_ && !rest_.empty()) {
    std::uint64_t key = 0;
    if (!read_varint(rest_, key)) break;
    std::uint64_t number = key >> 3;
    switch (key & 7) {
      case 0: {
        std::uint64_t ignored;
        if (!read_varint(rest_, ignored)) done_ = true;
        break;
      }
      case 1:
      case 5: {
        std::size_t n = (key & 7) == 1 ? 8 : 4;
        if (rest_.size() < n)
          done_ = true;
        else
          rest_ = rest_.subspan(n);
        break;
      }
      case 2: {
        std::uint64_t len = 0;
        if (!read_varint(rest_, len) || len > rest_.size()) {
          done_ = true;
          break;
        }
        Field f{number, rest_.first(std::size_t(len))};
        rest_ = rest_.subspan(std::size_t(len));
        return f;
      }
      default:
        done_ = true;
        break;
    }
  }
  done_ = true;
  return std::nullopt;
}

std::vector<Ipv4Addr> named_servers(std::span<const std::uint8_t> payload, std::uint16_t command) {
  std::vector<Ipv4Addr> out;
  auto keep = [&](std::span<const std::uint8_t> candidate) {
    auto a = parse_candidate(candidate);
    if (a && is_public(*a)) out.push_back(*a);
  };
  auto walk = length_delimited(payload);
  if (command == kServerList) {
    while (auto f = walk.next())
      if (f->number == 2) keep(f->value);
  } else if (command == kServerHints) {
    while (auto f = walk.next()) {
      if (f->number != 3) continue;
      auto inner = length_delimited(f->value);
      while (auto g = inner.next()) keep(g->value);
    }
  }
  return out;
}

// ---- streams and frames ----

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

fw::Status Stream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::Error::last_os();
    }
    if (n == 0) return fw::Error("failed to write whole buffer");
    bytes = bytes.subspan(std::size_t(n));
  }
  return {};
}

void Stream::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::vector<std::uint8_t> encode_frame(std::uint16_t command, std::span<const std::uint8_t> body) {
  std::size_t length = body.size() + 7;
  std::vector<std::uint8_t> frame(length + 2);
  frame[0] = std::uint8_t(length >> 8);
  frame[1] = std::uint8_t(length);
  frame[2] = std::uint8_t(command >> 8);
  frame[3] = std::uint8_t(command);
  frame[4] = 0;
  if (!body.empty()) std::memcpy(frame.data() + 5, body.data(), body.size());
  std::uint32_t sum = adler(std::span(frame).subspan(2, body.size() + 3));
  std::uint8_t* tail = frame.data() + 5 + body.size();
  tail[0] = std::uint8_t(sum >> 24);
  tail[1] = std::uint8_t(sum >> 16);
  tail[2] = std::uint8_t(sum >> 8);
  tail[3] = std::uint8_t(sum);
  return frame;
}

fw::Status send_frame(fw::Mutex<Stream>& stream, std::uint16_t command,
                      std::span<const std::uint8_t> body) {
  return write_frame(stream, command, body);
}

fw::Status inflate_into(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out,
                        std::size_t limit) {
  Inflater inflater;
  return inflater.run(body, out, limit);
}

fw::Status read_frames(Stream read, Ipv4Addr server, const Bootstrap& bootstrap,
                       fw::ChannelPtr channel, const SharedDirectory& directory,
                       std::size_t inflate_limit) {
  Reader reader(read.fd());
  Inflater inflater;
  bool full_told = false;  // one warning per connection for a full directory
  // A frame after its length field, read whole before any room of the page's
  // is held for it: a server that stops inside a frame holds none.
  Block frame;
  if (!frame.grow(0xFFFF)) return fw::Error::os(ENOMEM);
  // Room held for a message that did not go is let go however the loop ends.
  struct Holding {
    fw::Channel& channel;
    ~Holding() { channel.release_room(); }
  } holding{*channel};
  // A channel that refuses a message ends the loop; one closed while the
  // message waited for room ends it as the end of the stream does.
  auto refused = [&](const fw::Error& e) -> fw::Status {
    if (channel->stopped()) return {};
    return fw::Error(e.message());
  };
  for (;;) {
    std::uint8_t head[2];
    int rc = reader.read_exact(head);
    if (rc < 0) return {};  // ended at a frame boundary
    if (rc > 0) return fw::Error::os(rc);
    const std::size_t length = std::size_t(head[0]) << 8 | head[1];

    auto unfilled = [](int code) {
      return code < 0 ? fw::Error("failed to fill whole buffer") : fw::Error::os(code);
    };
    if (length < 7) {
      std::uint8_t stub[6];
      rc = reader.read_exact(std::span(stub, length));
      if (rc != 0) return unfilled(rc);
      return fw::Error(fmt::format("frame too short ({} bytes)", length));
    }

    rc = reader.read_exact(std::span(frame.data(), length));
    if (rc != 0) return unfilled(rc);
    const std::uint8_t* lead = frame.data();  // command and flags
    const std::uint16_t command = std::uint16_t(lead[0] << 8 | lead[1]);
    const std::uint8_t flags = lead[2];
    const std::uint8_t* t = frame.data() + length - 4;
    std::uint32_t expected =
        std::uint32_t(t[0]) << 24 | std::uint32_t(t[1]) << 16 | std::uint32_t(t[2]) << 8 | t[3];
    if (adler(std::span(frame.data(), length - 4)) != expected)
      return fw::Error("frame checksum mismatch");
    const auto body = std::span<const std::uint8_t>(frame.data() + 3, length - 7);

    // The message is made only in room the page's web view holds for it.
    std::vector<std::uint8_t> message;
    if (flags == 0) {
      if (auto held = channel->hold_room(2 + body.size()); !held) return refused(held.error());
      message.reserve(2 + body.size());
      message.assign(lead, lead + 2);
      message.insert(message.end(), body.begin(), body.end());
    } else if (flags == 2) {
      // The body inflates as far as the room held reaches. When the room
      // cannot grow now, its output is let go, and it inflates afresh once
      // the room it asked for is held: a waiting reader holds nothing
      // inflated.
      std::size_t wait_for = 0;
      std::optional<fw::Error> channel_failed;
      const Inflater::Grant grant = [&](std::size_t room) -> fw::Result<bool> {
        auto may = channel->grow_room(2 + room);
        if (!may) {
          channel_failed = may.error();
        } else if (!*may) {
          wait_for = room;
        }
        return may;
      };
      for (;;) {
        if (wait_for > 0) {
          if (auto held = channel->hold_room(2 + wait_for); !held) return refused(held.error());
        }
        message.assign(lead, lead + 2);
        auto st = inflater.run(body, message, inflate_limit, &grant);
        if (st) break;
        if (channel_failed) return refused(*channel_failed);
        if (!inflater.refused()) return st;
      }
    } else {
      return fw::Error(fmt::format("unknown frame flags {} on command {}", flags, command));
    }

    {
      auto [dir, poisoned] = directory->lock();
      if (poisoned) return fw::Error(kPoisonedTable);
      if (!dir->learn(bootstrap, server, command, std::span(message).subspan(2)) && !full_told) {
        full_told = true;
        fw::log::warn(kLogTarget, "the server directory holds {} addresses: {} named more",
                      FoxDirectory::kMaxServers, server.to_string());
      }
    }

    auto sent = channel->send_binary(std::move(message));
    if (!sent) return refused(sent.error());
  }
}

void close(const SharedConnections& connections, std::uint32_t id) {
  SharedConnection conn;
  {
    auto [table, poisoned] = connections->lock();
    if (poisoned) return;
    auto it = table->find(id);
    if (it == table->end()) return;
    conn = std::move(it->second);
    table->erase(it);
  }
  conn->end("not connected");
  // The sends still queued, and the one waiting for room on the socket, answer now.
  conn->answer_queued();
  if (conn->channel) conn->channel->stop_waiting();
  // No write holds the stream lock longer than one call that does not block.
  auto [guard, poisoned] = conn->stream->lock();
  if (!poisoned) guard->shutdown_both();
}

std::optional<std::string> Connection::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Connection::end(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = std::move(text);
  }
  ended_cv_.notify_all();
}

bool Connection::wait_ended(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, wait, [this] { return ended_.has_value(); });
}

bool Connection::reserve(std::size_t cost, std::size_t& waiting) {
  std::lock_guard lock(mu_);
  waiting = queued_;
  if (queued_ > 0 && queued_ + cost > kSendQueueBytes) return false;
  queued_ += cost;
  return true;
}

void Connection::release(std::size_t cost) {
  std::lock_guard lock(mu_);
  queued_ -= cost;
}

void Connection::answer_queued() {
  std::vector<Done> dones;
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!ended_) return;
    text = *ended_;
    if (current_ && current_->done) dones.push_back(std::move(current_->done));
    current_.reset();
    for (auto& w : writes_)
      if (w->done) dones.push_back(std::move(w->done));
    writes_.clear();
  }
  for (auto& done : dones) done(fw::Error(text));
}

// The write path of a connection: one writer at a time takes the frames from
// the front of the queue and writes them without blocking; when the socket has
// no room it waits on the reactor and carries on from there.
struct Writer {
  using Clock = std::chrono::steady_clock;

  SharedConnection conn;
  SharedConnections connections;
  std::uint32_t id;

  static void queue(const SharedConnection& conn, const SharedConnections& connections,
                    std::uint32_t id, std::uint16_t command, std::vector<std::uint8_t> body,
                    Connection::Done done) {
    auto w = std::make_shared<Connection::Write>();
    if (body.size() > kMaxBody)
      w->refused = fmt::format("{}-byte body is too long", body.size());
    else
      w->frame = encode_frame(command, body);
    w->done = std::move(done);
    std::optional<std::string> ended;
    bool start = false;
    {
      std::lock_guard lock(conn->mu_);
      if (conn->ended_) {
        ended = conn->ended_;
      } else {
        conn->writes_.push_back(w);
        start = !conn->writing_;
        conn->writing_ = true;
      }
    }
    if (ended) return w->done(fw::Error(std::move(*ended)));
    if (start) Writer{conn, connections, id}.run();
  }

  // Runs until the queue is empty, the connection has ended, or the socket has no room.
  void run() const {
    Connection& c = *conn;
    for (;;) {
      Connection::WritePtr w;
      {
        std::lock_guard lock(c.mu_);
        if (!c.ended_ && !c.current_) {
          if (!c.writes_.empty()) {
            c.current_ = std::move(c.writes_.front());
            c.writes_.pop_front();
          }
        }
        if (c.ended_ || !c.current_) {
          c.writing_ = false;
          break;
        }
        w = c.current_;
      }
      if (w->refused) return fail(w, fw::Error(*w->refused));

      bool wait = false;
      fw::Status written;
      int fd = -1;
      {
        auto [guard, poisoned] = c.stream->lock();
        if (poisoned) {
          written = fw::Error("socket poisoned");
        } else if (c.ended()) {
          // A close that came first has the stream shut down: nothing more goes out.
          continue;
        } else {
          fd = guard->fd();
        }
        while (fd >= 0 && w->sent < w->frame.size()) {
          ssize_t n = ::send(fd, w->frame.data() + w->sent, w->frame.size() - w->sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
              wait = true;
            else
              written = fw::Error::last_os();
            break;
          }
          if (n == 0) {
            written = fw::Error("failed to write whole buffer");
            break;
          }
          w->sent += std::size_t(n);
          w->deadline.reset();
        }
      }
      if (!written) return fail(w, std::move(written).error());
      if (wait) return wait_for_room(w, fd);
      answer(w, {});
    }
    // An end that came while this writer held the queue answers what is left.
    c.answer_queued();
  }

  void wait_for_room(const Connection::WritePtr& w, int fd) const {
    // The time-out counts from the last byte the peer took.
    if (!w->deadline) w->deadline = Clock::now() + conn->write_timeout;
    fw::Runtime::global().when_ready(fd, POLLOUT, *w->deadline,
                                     [self = *this, w](fw::Readiness ready) {
                                       switch (ready.kind) {
                                         case fw::Readiness::Kind::Ready:
                                           return self.run();
                                         case fw::Readiness::Kind::TimedOut:
                                           return self.fail(w, fw::Error::os(EAGAIN));
                                         case fw::Readiness::Kind::Failed:
                                           return self.fail(w, fw::Error::os(ready.error));
                                         case fw::Readiness::Kind::Cancelled:
                                           return self.fail(w, fw::Error::os(ECANCELED));
                                       }
                                     });
  }

  // Ends the connection with the write's error, answers the write with it and
  // closes the connection, whose queued writes answer the same text.
  void fail(const Connection::WritePtr& w, fw::Error error) const {
    conn->end(error.message());
    answer(w, fw::Status(std::move(error)));
    {
      std::lock_guard lock(conn->mu_);
      conn->current_.reset();
      conn->writing_ = false;
    }
    close(connections, id);
    // When the table no longer held this connection, the close did not answer the queue.
    conn->answer_queued();
  }

  void answer(const Connection::WritePtr& w, fw::Status st) const {
    Connection::Done done;
    {
      std::lock_guard lock(conn->mu_);
      done = std::move(w->done);
      w->done = nullptr;
      if (conn->current_ == w) conn->current_.reset();
    }
    if (done) done(std::move(st));
  }
};

void write_frame_later(const SharedConnection& conn, const SharedConnections& connections,
                       std::uint32_t id, std::uint16_t command, std::vector<std::uint8_t> body,
                       Connection::Done done) {
  Writer::queue(conn, connections, id, command, std::move(body), std::move(done));
}

// ---- managed state ----

Bootstrap default_bootstrap() {
  std::string_view setting = VELMORA_FOX_BOOTSTRAP;
  auto comma = setting.find(',');
  std::optional<Ipv4Addr> first, second;
  if (comma != std::string_view::npos) {
    first = parse_ipv4(setting.substr(0, comma));
    second = parse_ipv4(setting.substr(comma + 1));
  }
  if (!first || !second)
    fw::panic(
        fmt::format("bootstrap setting {} is not two IPv4 addresses", fw::debug_quote(setting)));
  return Bootstrap{*first, *second};
}

// ---- commands ----

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  if (i == text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace velmora::fox_socket

namespace velmora {

using namespace fox_socket;

bool FoxDirectory::learn(const Bootstrap& bootstrap, Ipv4Addr server, std::uint16_t command,
                         std::span<const std::uint8_t> payload) {
  bool all_taken = true;
  // A known address takes no room; a new one only while there is room.
  auto take = [&](Ipv4Addr a) {
    if (known_servers.count(a)) return true;
    if (known_servers.size() >= kMaxServers) return all_taken = false;
    known_servers.insert(a);
    return true;
  };
  if (command == kServerList && bootstrap.contains(server)) {
    for (auto a : named_servers(payload, kServerList))
      if (take(a)) listed_servers.insert(a);
  } else if (command == kServerHints && listed_servers.count(server)) {
    for (auto a : named_servers(payload, kServerHints)) take(a);
  }
  return all_taken;
}

FoxSockets::FoxSockets() : FoxSockets(Config{default_bootstrap()}) {}

FoxSockets::FoxSockets(Ipv4Addr first, Ipv4Addr second)
    : FoxSockets(Config{Bootstrap{first, second}}) {}

FoxSockets::FoxSockets(Config config) : config_(config) {}

std::optional<Ipv4Addr> FoxSockets::allowed(std::string_view host) const {
  auto addr = parse_ipv4(host);
  if (!addr) return std::nullopt;
  bool learned = false;
  {
    auto [dir, poisoned] = directory->lock();
    if (!poisoned) learned = dir->known_servers.count(*addr) > 0;
  }
  if (learned || config_.bootstrap.contains(*addr)) return addr;
  return std::nullopt;
}

void fox_connect(std::shared_ptr<FoxSockets> sockets, std::string host, std::uint16_t port,
                 fw::ChannelPtr on_event, std::function<void(fw::Result<std::uint32_t>)> done) {
  auto server = sockets->allowed(host);
  if (!server) {
    done(fw::Error(fmt::format("{} is not a Fox server", host)));
    return;
  }
  // The time-out counts from here, however many other connects are in flight: the connect
  // waits on the runtime's reactor, holding no thread, and only the set-up of a made
  // connection takes a job of the socket pool.
  const auto deadline = std::chrono::steady_clock::now() + sockets->config().connect_timeout;
  auto begun = begin_connect(*server, port);
  if (!begun) return done(connect_failed(begun.error()));
  auto stream = std::make_shared<Stream>(std::move(begun->stream));
  auto set_up = [sockets, server = *server, stream, on_event, done]() {
    fw::Runtime::global().spawn_blocking(
        fw::Pool::Sockets,
        [sockets, server, stream, on_event] {
          return open_connection(sockets, server, std::move(*stream), on_event);
        },
        [done](fw::JobResult<fw::Result<std::uint32_t>> outcome) mutable {
          fw::answer_job(outcome, done);
        });
  };
  if (begun->done) return set_up();
  // `set_up` holds the socket open while it is waited for.
  const int fd = stream->fd();
  fw::Runtime::global().when_ready(fd, POLLOUT, deadline,
                                   [set_up = std::move(set_up), done](fw::Readiness ready) {
                                     switch (ready.kind) {
                                       case fw::Readiness::Kind::Ready:
                                         return set_up();
                                       case fw::Readiness::Kind::TimedOut:
                                         return done(fw::Error("connecting: connection timed out"));
                                       case fw::Readiness::Kind::Failed:
                                         return done(connect_failed(fw::Error::os(ready.error)));
                                       case fw::Readiness::Kind::Cancelled:
                                         return done(connect_failed(fw::Error::os(ECANCELED)));
                                     }
                                   });
}

void fox_send(std::shared_ptr<FoxSockets> sockets, FoxSendBody body,
              std::optional<std::string> fox_socket_header,
              std::optional<std::string> fox_command_header, std::function<void(fw::Status)> done) {
  auto socket_text = header_text(fox_socket_header);
  if (!socket_text) return done(fw::Error("missing fox-socket header"));
  auto id = parse_decimal(*socket_text, UINT32_MAX);
  if (!id) return done(fw::Error("invalid fox-socket"));
  auto command_text = header_text(fox_command_header);
  if (!command_text) return done(fw::Error("missing fox-command header"));
  auto command = parse_decimal(*command_text, UINT16_MAX);
  if (!command) return done(fw::Error("invalid fox-command"));

  std::vector<std::uint8_t> bytes;
  if (auto* raw = std::get_if<std::vector<std::uint8_t>>(&body)) {
    bytes = std::move(*raw);
  } else {
    auto decoded = byte_array(std::get<nlohmann::json>(body));
    if (!decoded) return done(std::move(decoded).error());
    bytes = std::move(*decoded);
  }

  // The table lookup is one hash-map operation; the write joins the
  // connection's queue, which keeps the order of the sends and holds no thread
  // while the server takes nothing.
  SharedConnection conn;
  {
    auto [table, poisoned] = sockets->connections->lock();
    if (poisoned) return done(fw::Error(kPoisonedTable));
    auto it = table->find(std::uint32_t(*id));
    if (it == table->end()) return done(fw::Error("not connected"));
    conn = it->second;
  }
  const std::size_t cost = bytes.size() + kSendCost;
  std::size_t waiting = 0;
  if (!conn->reserve(cost, waiting))
    return done(fw::Error(fmt::format("send queue full ({} bytes waiting)", waiting)));
  write_frame_later(conn, sockets->connections, std::uint32_t(*id), std::uint16_t(*command),
                    std::move(bytes), [conn, cost, done = std::move(done)](fw::Status st) {
                      conn->release(cost);
                      done(std::move(st));
                    });
}

void fox_close(std::shared_ptr<FoxSockets> sockets, std::uint32_t id,
               std::function<void(fw::Status)> done) {
  fw::Runtime::global().spawn_blocking(
      fw::Pool::Sockets,
      [connections = sockets->connections, id] {
        discard_queued(connections, id);
        close(connections, id);
      },
      [done = std::move(done)](fw::JobResult<std::monostate> outcome) mutable {
        if (auto* failed = std::get_if<fw::JoinError>(&outcome))
          done(fw::Error(failed->text()));
        else
          done(fw::Status{});
      });
}

}  // namespace velmora
