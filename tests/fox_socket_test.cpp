// The Fox bridge against a fake Fox server on 127.0.0.1 that speaks real frames.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/ipc/channel_queue.hpp"
#include "framework/ipc/page_ends.hpp"
#include "framework/runtime/async.hpp"
#include "src/fox_socket.hpp"
#include "support/deadlines.hpp"

using namespace velmora;
using namespace velmora::fox_socket;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

namespace {

constexpr auto kWait = 10s * velmora::testing::kDeadlineScale;
// A heartbeat interval no test lasts: the first heartbeat is the only one.
constexpr std::chrono::milliseconds kNoSecondHeartbeat = 60s * velmora::testing::kDeadlineScale;
// A write time-out that no case waits out.
constexpr std::chrono::milliseconds kNeverTimesOut = 600s;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

// A frame as a Fox server writes it; `whole_sum` wrongly covers the length field too.
Bytes wire(std::uint16_t command, std::uint8_t flags, const Bytes& body, bool whole_sum = false) {
  std::size_t length = body.size() + 7;
  Bytes out = {std::uint8_t(length >> 8), std::uint8_t(length), std::uint8_t(command >> 8),
               std::uint8_t(command), flags};
  out.insert(out.end(), body.begin(), body.end());
  std::size_t from = whole_sum ? 0 : 2;
  put_u32(out, std::uint32_t(adler32(1, out.data() + from, uInt(out.size() - from))));
  return out;
}

Bytes deflated(const Bytes& plain) {
  uLongf n = compressBound(uLong(plain.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, plain.data(), uLong(plain.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

// One length-delimited protobuf field.
Bytes pb(std::uint64_t field, const Bytes& value) {
  Bytes out;
  auto varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(std::uint8_t(v | 0x80));
      v >>= 7;
    }
    out.push_back(std::uint8_t(v));
  };
  varint(field << 3 | 2);
  varint(value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes pb(std::uint64_t field, std::string_view text) { return pb(field, bytes_of(text)); }

const Bytes kHeartbeat = {0x00, 0x07, 0x00, 0x64, 0x00, 0x00, 0xCB, 0x00, 0x65};

const std::string kSent = R"({"sent":100})";
const std::string kClosed = R"({"closed":true})";
std::string closed_with(std::string_view error) {
  return fmt::format(R"({{"closed":true,"error":"{}"}})", error);
}

Ipv4Addr ip(std::string_view text) {
  auto a = parse_ipv4(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Ipv4Addr{});
}

// A page channel that records what it is sent and can be told to refuse.
class TestChannel : public fw::Channel {
 public:
  struct Msg {
    bool binary;
    json value;
    std::string text;  // the JSON message as the page reads it
    Bytes bytes;
  };

  std::uint32_t id() const override { return 1; }
  fw::Status send_json(const json& m) override { return push(Msg{false, m, m.dump(), {}}); }
  fw::Status send_binary(Bytes b) override {
    std::function<void(const Bytes&)> hook;
    {
      std::lock_guard l(mu_);
      hook = on_binary_;
    }
    if (hook) hook(b);
    return push(Msg{true, nullptr, {}, std::move(b)});
  }

  // The page the channel leads to, among the pages of `pages`.
  std::shared_ptr<void> when_page_ends(std::function<void()> ended) override {
    if (!pages) return nullptr;
    return pages->add(page, std::move(ended));
  }
  std::shared_ptr<fw::PageEnds> pages;
  std::uint64_t page = 0;

  std::atomic<bool> refuse{false};
  // Runs on the connection's reader thread before each binary message is kept.
  void on_binary(std::function<void(const Bytes&)> f) {
    std::lock_guard l(mu_);
    on_binary_ = std::move(f);
  }

  std::vector<Msg> messages() {
    std::lock_guard l(mu_);
    return msgs_;
  }
  // Waits until `pred` holds for the messages so far.
  bool wait(const std::function<bool(const std::vector<Msg>&)>& pred,
            std::chrono::milliseconds t = kWait) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return pred(msgs_); });
  }
  std::vector<Bytes> binaries() {
    std::vector<Bytes> out;
    for (auto& m : messages())
      if (m.binary) out.push_back(m.bytes);
    return out;
  }
  bool wait_binaries(std::size_t n) {
    return wait([n](const auto& ms) {
      return std::size_t(std::count_if(ms.begin(), ms.end(), [](auto& m) { return m.binary; })) >=
             n;
    });
  }
  // The text of the closed message, or "" when none came in time.
  std::string wait_closed() {
    std::string found;
    wait([&](const auto& ms) {
      for (auto& m : ms)
        if (!m.binary && m.value.contains("closed")) {
          found = m.text;
          return true;
        }
      return false;
    });
    return found;
  }
  int count_closed() {
    int n = 0;
    for (auto& m : messages()) n += (!m.binary && m.value.contains("closed"));
    return n;
  }

 private:
  fw::Status push(Msg m) {
    if (refuse) return fw::Error("channel refused the message");
    {
      std::lock_guard l(mu_);
      msgs_.push_back(std::move(m));
    }
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  std::function<void(const Bytes&)> on_binary_;
};

// The server side of one connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Exactly n bytes (fewer when the stream ends or 5 s pass).
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }
  // True when the client has ended the stream with nothing more sent.
  bool at_eof() {
    std::uint8_t b;
    return ::read(fd_, &b, 1) == 0;
  }
  // True when the client ends the stream within 5 s; skips what comes before.
  bool drains_to_eof() {
    std::uint8_t b[512];
    for (;;) {
      ssize_t r = ::read(fd_, b, sizeof b);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }
  void write(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  int fd_;
};

class Server {
 public:
  explicit Server(const char* address = "127.0.0.1", int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int small = 4096;  // a fixed, small receive window
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Server() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::unique_ptr<Peer> accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return nullptr;
    return std::make_unique<Peer>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_;
  std::uint16_t port_;
};

std::string text(const fw::Status& s) { return s ? "ok" : s.error().message(); }

template <class T>
T await(std::function<void(std::function<void(T)>)> start, T on_timeout) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "command never answered";
    return on_timeout;
  }
  return f.get();
}

fw::Result<std::uint32_t> connect(const std::shared_ptr<FoxSockets>& s, std::string host,
                                  std::uint16_t port, fw::ChannelPtr ch) {
  return await<fw::Result<std::uint32_t>>([&](auto done) { fox_connect(s, host, port, ch, done); },
                                          fw::Error("no answer"));
}

std::string send(const std::shared_ptr<FoxSockets>& s, FoxSendBody body,
                 std::optional<std::string> socket_header,
                 std::optional<std::string> command_header) {
  return text(await<fw::Status>(
      [&](auto done) { fox_send(s, std::move(body), socket_header, command_header, done); },
      fw::Error("no answer")));
}

std::string close_id(const std::shared_ptr<FoxSockets>& s, std::uint32_t id) {
  return text(
      await<fw::Status>([&](auto done) { fox_close(s, id, done); }, fw::Error("no answer")));
}

std::shared_ptr<FoxSockets> make_sockets(std::chrono::milliseconds heartbeat = kNoSecondHeartbeat,
                                         std::chrono::milliseconds write_timeout = 10s,
                                         std::chrono::milliseconds connect_timeout = 10s) {
  FoxSockets::Config c;
  c.bootstrap = Bootstrap{ip("127.0.0.1"), ip("127.0.0.2")};
  c.heartbeat_interval = heartbeat;
  c.write_timeout = write_timeout;
  c.connect_timeout = connect_timeout;
  return std::make_shared<FoxSockets>(c);
}

// One open connection: the server has accepted it and read the first heartbeat.
struct Conn {
  std::uint32_t id = 0;
  std::shared_ptr<TestChannel> channel = std::make_shared<TestChannel>();
  std::unique_ptr<Peer> peer;
};

Conn open(const std::shared_ptr<FoxSockets>& s, Server& server, const char* host = "127.0.0.1") {
  Conn c;
  auto id = connect(s, host, server.port(), c.channel);
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  if (!id) return c;
  c.id = *id;
  c.peer = server.accept();
  EXPECT_TRUE(c.peer);
  if (c.peer) {
    EXPECT_EQ(c.peer->read(9), kHeartbeat);
  }
  return c;
}

// ---------------------------------------------------------------- codec

TEST(FoxFrame, WorkedExampleAndHeartbeat) {
  EXPECT_EQ(encode_frame(1001, bytes_of("abc")),
            (Bytes{0x00, 0x0A, 0x03, 0xE9, 0x00, 0x61, 0x62, 0x63, 0x06, 0xEF, 0x02, 0x13}));
  EXPECT_EQ(encode_frame(100, {}), kHeartbeat);
}

TEST(FoxFrame, Inflate) {
  Bytes plain(100000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i * 31 / 7);
  Bytes good = deflated(plain);
  Bytes bad_header = good;
  bad_header[0] = 0x12;
  Bytes bad_sum = good;
  bad_sum.back() ^= 1;
  Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  Bytes trailing = cat({good, bytes_of("tail")});
  struct Case {
    const char* name;
    Bytes body;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"whole", good, kMaxInflated, "ok"},
      {"trailing bytes", trailing, kMaxInflated, "ok"},
      {"exactly at the limit", good, plain.size(), "ok"},
      {"one past the limit", good, plain.size() - 1, "inflated body exceeds 99999 bytes"},
      {"bad header", bad_header, kMaxInflated, "corrupt deflate stream"},
      {"bad zlib checksum", bad_sum, kMaxInflated, "corrupt deflate stream"},
      {"cut short", cut, kMaxInflated, "incomplete deflate stream"},
      {"empty", {}, kMaxInflated, "incomplete deflate stream"},
      // A preset dictionary is announced: zlib reads its four-byte id before it
      // asks for the dictionary, which no Fox body can have.
      {"dictionary announced, no id", {0x78, 0x20}, kMaxInflated, "incomplete deflate stream"},
      {"dictionary announced, id cut",
       {0x78, 0x20, 0, 0},
       kMaxInflated,
       "incomplete deflate stream"},
      {"dictionary id", {0x78, 0x20, 0, 0, 0, 1}, kMaxInflated, "corrupt deflate stream"},
  };
  for (auto& c : cases) {
    Bytes out = {0xAB, 0xCD};
    auto st = inflate_into(c.body, out, c.limit);
    EXPECT_EQ(text(st), c.want) << c.name;
    if (st) {
      EXPECT_EQ(out, cat({{0xAB, 0xCD}, plain})) << c.name;
    }
  }
}

Bytes deflated_with(const Bytes& plain, int level, int window_bits, int strategy) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&zs, uLong(plain.size())));
  zs.next_in = const_cast<Bytef*>(plain.data());
  zs.avail_in = uInt(plain.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What zlib alone makes of a body, in the receive loop's words, its output
// appended to `out`.
std::string zlib_outcome(const Bytes& body, std::size_t limit, Bytes& out) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  zs.next_in = const_cast<Bytef*>(body.data());
  zs.avail_in = uInt(body.size());
  const std::size_t base = out.size();
  std::string outcome;
  while (outcome.empty()) {
    std::uint8_t chunk[1 << 15];
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    int ret = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    if (out.size() - base > limit)
      outcome = fmt::format("inflated body exceeds {} bytes", limit);
    else if (ret == Z_STREAM_END)
      outcome = "ok";
    else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT)
      outcome = "corrupt deflate stream";
    else if (ret == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out != 0))
      outcome = "incomplete deflate stream";
  }
  inflateEnd(&zs);
  return outcome;
}

// Deflate data written bit by bit as the format packs it: fields from their
// low bit up, Huffman codes from their high bit down.
class DeflateBits {
 public:
  void field(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
  }
  Bytes bytes() const {
    Bytes out = done_;
    if (used_ > 0) out.push_back(partial_);
    return out;
  }

 private:
  void bit(unsigned b) {
    partial_ |= std::uint8_t(b << used_);
    if (++used_ == 8) {
      done_.push_back(partial_);
      partial_ = 0;
      used_ = 0;
    }
  }
  Bytes done_;
  std::uint8_t partial_ = 0;
  int used_ = 0;
};

// The canonical Huffman codes for a list of code lengths (0: no code).
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int l : lengths) count[l] += l > 0;
  std::uint32_t next[16] = {};
  for (int bits = 1, code = 0; bits < 16; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] > 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// A final block with dynamic Huffman codes. The header declares the two
// alphabets with the sizes given, whatever zlib allows; the code lengths
// (symbol to length, the rest 0) go out through a code-length code that gives
// each of the lengths 0 to 15 a four-bit code, equal to the length itself.
class DynamicBlock {
 public:
  DynamicBlock(const std::map<int, int>& literals, int literal_count,
               const std::map<int, int>& distances, int distance_count)
      : literal_lengths_(std::size_t(literal_count)),
        distance_lengths_(std::size_t(distance_count)) {
    for (auto [symbol, length] : literals) literal_lengths_[std::size_t(symbol)] = length;
    for (auto [symbol, length] : distances) distance_lengths_[std::size_t(symbol)] = length;
    literal_codes_ = canonical_codes(literal_lengths_);
    distance_codes_ = canonical_codes(distance_lengths_);
    bits_.field(1, 1);  // final
    bits_.field(2, 2);  // dynamic codes
    bits_.field(std::uint32_t(literal_count - 257), 5);
    bits_.field(std::uint32_t(distance_count - 1), 5);
    bits_.field(19 - 4, 4);
    // In the format's order, 16, 17 and 18 first: no repeat codes.
    for (int i = 0; i < 19; ++i) bits_.field(i < 3 ? 0 : 4, 3);
    for (int l : literal_lengths_) bits_.code(std::uint32_t(l), 4);
    for (int l : distance_lengths_) bits_.code(std::uint32_t(l), 4);
  }
  DynamicBlock& literal(int symbol) {
    bits_.code(literal_codes_[std::size_t(symbol)], literal_lengths_[std::size_t(symbol)]);
    return *this;
  }
  DynamicBlock& distance(int symbol) {
    bits_.code(distance_codes_[std::size_t(symbol)], distance_lengths_[std::size_t(symbol)]);
    return *this;
  }
  // One bit where a code is read, whether or not the block has a code for it.
  DynamicBlock& bit(unsigned b) {
    bits_.field(b, 1);
    return *this;
  }
  Bytes bytes() const { return bits_.bytes(); }

 private:
  std::vector<int> literal_lengths_, distance_lengths_;
  std::vector<std::uint32_t> literal_codes_, distance_codes_;
  DeflateBits bits_;
};

// Raw deflate data in a zlib header and the Adler-32 of `meant`, so that only
// the deflate data can be wrong.
Bytes zlib_wrapped(const Bytes& deflate, const Bytes& meant) {
  Bytes out = cat({{0x78, 0x9C}, deflate});
  put_u32(out, std::uint32_t(adler32(1, meant.data(), uInt(meant.size()))));
  return out;
}

// A stream that zlib refuses but a lenient inflater (libdeflate 1.14 among
// them) decodes to `meant`, with the Adler-32 of that output; and its twin,
// the same stream with the one thing zlib refuses put right, which inflates to
// `meant` everywhere.
struct LenientStream {
  const char* name;
  Bytes body;
  Bytes twin;
  Bytes meant;
};

std::vector<LenientStream> lenient_streams() {
  const Bytes a259(259, 'a'), a4(4, 'a');
  std::vector<LenientStream> out;
  auto add = [&](const char* name, const Bytes& meant, const std::function<Bytes(bool)>& make) {
    out.push_back({name, zlib_wrapped(make(false), meant), zlib_wrapped(make(true), meant), meant});
  };
  // Length symbols 286 and 287, read as 258 like 285, declared through HLIT 30 and 31.
  for (int symbol : {286, 287}) {
    add(symbol == 286 ? "length_symbol_286" : "length_symbol_287", a259, [&](bool legal) {
      const int s = legal ? 285 : symbol;
      DynamicBlock b({{'a', 1}, {256, 2}, {s, 2}}, s + 1, {{0, 1}, {1, 1}}, 2);
      return b.literal('a').literal(s).distance(0).literal(256).bytes();
    });
  }
  // HDIST 31: 32 distance codes, two past the format's 30.
  add("distance_codes_32", a4, [](bool legal) {
    std::map<int, int> distances;
    for (int s = 0; s < (legal ? 30 : 32); ++s) distances[s] = legal && s >= 28 ? 4 : 5;
    DynamicBlock b({{'a', 1}, {256, 2}, {257, 2}}, 258, distances, legal ? 30 : 32);
    return b.literal('a').literal(257).distance(0).literal(256).bytes();
  });
  // A one-symbol distance code (its code is 0) used through the code 1 it lacks.
  add("one_distance_code_missing_half", a4, [](bool legal) {
    DynamicBlock b({{'a', 1}, {256, 2}, {257, 2}}, 258, {{0, 1}}, 1);
    b.literal('a').literal(257);
    legal ? b.distance(0) : b.bit(1);
    return b.literal(256).bytes();
  });
  // The same for a literal/length code of end-of-block alone.
  add("one_literal_code_missing_half", {}, [](bool legal) {
    DynamicBlock b({{256, 1}}, 257, {{0, 1}}, 1);
    return (legal ? b.literal(256) : b.bit(1)).bytes();
  });
  // An empty distance code, used.
  add("empty_distance_code_used", a4, [](bool legal) {
    DynamicBlock b({{'a', 1}, {256, 2}, {257, 2}}, 258,
                   legal ? std::map<int, int>{{0, 1}} : std::map<int, int>{}, 1);
    return b.literal('a').literal(257).bit(0).literal(256).bytes();
  });
  // Length symbol 286 in a block with the fixed codes.
  add("fixed_length_symbol_286", a259, [](bool legal) {
    DeflateBits b;
    b.field(1, 1);  // final
    b.field(1, 2);  // fixed codes
    b.code(0x30 + 'a', 8);
    b.code(0xC0 + (legal ? 285 : 286) - 280, 8);
    b.code(0, 5);  // distance 1
    b.code(0, 7);  // end of block
    return b.bytes();
  });
  return out;
}

// zlib refuses each lenient stream as corrupt and so does the inflater (the
// receive loop's rows are FoxReceive/ZlibRefuses); both inflate each twin.
TEST(FoxFrame, LenientStreamsAreCorrupt) {
  for (const auto& k : lenient_streams()) {
    Bytes zlib_out, out;
    EXPECT_EQ(zlib_outcome(k.twin, kMaxInflated, zlib_out), "ok") << k.name;
    EXPECT_EQ(zlib_out, k.meant) << k.name;
    EXPECT_EQ(text(inflate_into(k.twin, out, kMaxInflated)), "ok") << k.name;
    EXPECT_EQ(out, k.meant) << k.name;
    zlib_out.clear();
    out.clear();
    EXPECT_EQ(zlib_outcome(k.body, kMaxInflated, zlib_out), "corrupt deflate stream") << k.name;
    EXPECT_EQ(text(inflate_into(k.body, out, kMaxInflated)), "corrupt deflate stream") << k.name;
  }
}

// Whole, cut, bit-flipped, overwritten and extended zlib streams of every block
// kind and window size inflate, or fail, exactly as zlib alone has them.
TEST(FoxFrame, InflateKeepsZlibOutcomes) {
  std::mt19937 rng(1001);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
  };
  std::string words;
  while (words.size() < 20000)
    words += "{\"move\":\"Q16\",\"time\":" + std::to_string(rng() % 900) + "},";
  const Bytes plains[] = {
      {}, bytes_of("a"), bytes_of(words), random_bytes(3000), Bytes((1 << 20) + 4097, 0)};
  const struct {
    int level, window_bits, strategy;
  } settings[] = {
      {6, 15, Z_DEFAULT_STRATEGY},
      {9, 9, Z_DEFAULT_STRATEGY},
      {1, 12, Z_FILTERED},
      {0, 15, Z_DEFAULT_STRATEGY},
      {6, 15, Z_HUFFMAN_ONLY},
      {6, 15, Z_RLE},
      {6, 15, Z_FIXED},
  };
  std::map<std::string, int> seen;
  int mismatches = 0;
  auto compare = [&](const Bytes& body, std::size_t limit) {
    Bytes want_out = {0xAB, 0xCD}, got_out = {0xAB, 0xCD};
    const std::string want = zlib_outcome(body, limit, want_out);
    const std::string got = text(inflate_into(body, got_out, limit));
    seen[want.rfind("inflated", 0) == 0 ? "too big" : want] += 1;
    if (got != want || (want == "ok" && got_out != want_out)) {
      if (mismatches++ < 5)
        ADD_FAILURE() << "body of " << body.size() << " bytes, limit " << limit << ": got " << got
                      << ", zlib has " << want;
    }
  };
  for (const auto& plain : plains) {
    const bool large = plain.size() > 100000;
    for (const auto& k : settings) {
      const Bytes whole = deflated_with(plain, k.level, k.window_bits, k.strategy);
      std::vector<Bytes> bodies = {whole, cat({whole, random_bytes(9)})};
      const std::size_t cuts = large ? 3 : 12;
      for (std::size_t i = 0; i < cuts; ++i)
        bodies.emplace_back(whole.begin(), whole.begin() + std::ptrdiff_t(rng() % whole.size()));
      for (int i = 0; i < (large ? 6 : 40); ++i) {
        Bytes b = whole;
        b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
        bodies.push_back(std::move(b));
        Bytes o = whole;
        const std::size_t at = rng() % o.size();
        for (std::size_t j = at; j < std::min(o.size(), at + 4); ++j) o[j] = std::uint8_t(rng());
        bodies.push_back(std::move(o));
      }
      for (const auto& body : bodies)
        for (std::size_t limit : {kMaxInflated, plain.size(), plain.size() / 2})
          compare(body, limit);
    }
  }
  // Streams that only a lenient inflater takes, whole, cut anywhere and followed
  // by more bytes.
  for (const auto& k : lenient_streams()) {
    compare(k.body, kMaxInflated);
    compare(cat({k.body, random_bytes(5)}), kMaxInflated);
    for (std::size_t cut = 0; cut < k.body.size(); ++cut)
      compare(Bytes(k.body.begin(), k.body.begin() + std::ptrdiff_t(cut)), kMaxInflated);
  }
  // Every header that announces a preset dictionary, cut anywhere up to its id
  // and past it.
  for (unsigned window = 0; window < 8; ++window) {
    for (unsigned level = 0; level < 4; ++level) {
      const unsigned cmf = window << 4 | 8, flg0 = level << 6 | 0x20;
      const unsigned flg = flg0 + (31 - (cmf << 8 | flg0) % 31) % 31;
      const Bytes body = cat({{std::uint8_t(cmf), std::uint8_t(flg), 0x12, 0x34, 0x56, 0x78},
                              deflated_with(bytes_of("abc"), 6, -15, Z_DEFAULT_STRATEGY)});
      for (std::size_t cut = 0; cut <= body.size(); ++cut)
        compare(Bytes(body.begin(), body.begin() + std::ptrdiff_t(cut)), kMaxInflated);
    }
  }
  // The mutations reach every outcome.
  for (const char* outcome :
       {"ok", "too big", "corrupt deflate stream", "incomplete deflate stream"})
    EXPECT_GT(seen[outcome], 10) << outcome;
}

// ---------------------------------------------------------------- directory

TEST(FoxDirectory, ParseIpv4) {
  for (const char* good : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.1", "192.0.2.10"})
    EXPECT_TRUE(parse_ipv4(good)) << good;
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.04", " 1.2.3.4", "1.2.3.4 ",
        "1.2.3.4:80", "+1.2.3.4", "1..3.4", "1.2.3.4.", "1234.1.1.1", "fox.example", "::1"})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  EXPECT_EQ(ip("192.168.1.20").octets, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
}

TEST(FoxDirectory, PublicAddressFilter) {
  struct Case {
    const char* addr;
    bool pub;
  } cases[] = {
      {"0.1.2.3", false},         {"10.9.9.9", false},        {"100.64.0.0", false},
      {"100.127.255.255", false}, {"127.0.0.1", false},       {"169.254.1.1", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"192.0.2.1", false},
      {"192.168.0.1", false},     {"198.51.100.7", false},    {"203.0.113.9", false},
      {"224.0.0.1", false},       {"239.255.255.255", false}, {"240.0.0.1", false},
      {"255.255.255.255", false}, {"1.1.1.1", true},          {"192.0.0.8", true},
      {"198.18.0.1", true},       {"198.19.255.255", true},   {"192.88.99.1", true},
      {"100.63.255.255", true},   {"100.128.0.0", true},      {"172.15.255.255", true},
      {"172.32.0.0", true},       {"169.253.1.1", true},      {"169.255.1.1", true},
      {"223.255.255.255", true},  {"11.0.0.1", true},         {"126.255.255.255", true},
  };
  for (auto& c : cases) EXPECT_EQ(is_public(ip(c.addr)), c.pub) << c.addr;
}

TEST(FoxDirectory, LengthDelimitedWalk) {
  auto fields = [](const Bytes& b) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    auto walk = length_delimited(b);
    while (auto f = walk.next())
      out.emplace_back(f->number, std::string(f->value.begin(), f->value.end()));
    return out;
  };
  using V = std::vector<std::pair<std::uint64_t, std::string>>;
  Bytes three = cat({pb(1, "a"), pb(2, "bc"), pb(3, "def")});
  // Ends inside the third field: the first two stand.
  EXPECT_EQ(fields(Bytes(three.begin(), three.end() - 1)), (V{{1, "a"}, {2, "bc"}}));
  // Varint, fixed64 and fixed32 fields are skipped.
  Bytes skipped = cat({{0x08, 0x96, 0x01},
                       pb(4, "x"),
                       {0x11, 1, 2, 3, 4, 5, 6, 7, 8},
                       {0x1D, 1, 2, 3, 4},
                       pb(5, "y")});
  EXPECT_EQ(fields(skipped), (V{{4, "x"}, {5, "y"}}));
  // Wire type 3 ends the walk.
  EXPECT_EQ(fields(cat({pb(1, "a"), {0x13}, pb(2, "b")})), (V{{1, "a"}}));
  // A ten-byte key is fine; a tenth byte with its high bit set ends the walk.
  Bytes big_key = {0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 'z'};
  EXPECT_EQ(fields(big_key), (V{{0, "z"}}));
  Bytes long_key = {0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01, 'z'};
  EXPECT_EQ(fields(cat({pb(1, "a"), long_key})), (V{{1, "a"}}));
  // Truncated fixed fields and varints end it.
  EXPECT_EQ(fields(cat({pb(1, "a"), {0x11, 1, 2}})), (V{{1, "a"}}));
  EXPECT_EQ(fields(cat({pb(1, "a"), {0x08}})), (V{{1, "a"}}));
  EXPECT_EQ(fields(cat({pb(1, "a"), {0x08, 0x80}})), (V{{1, "a"}}));
}

TEST(FoxDirectory, NamedServers) {
  auto names = [](const Bytes& payload, std::uint16_t command) {
    std::vector<std::string> out;
    for (auto a : named_servers(payload, command)) out.push_back(a.to_string());
    return out;
  };
  using S = std::vector<std::string>;
  Bytes list =
      cat({pb(2, "1.2.3.4"), pb(2, "10.1.2.3"), pb(2, "fox.example"), pb(2, "5.6.7.8:80"),
           pb(1, "9.9.9.9"), pb(2, " 8.8.8.8"), pb(2, "8.8.8.8 "), pb(2, "8.08.8.8"),
           pb(2, Bytes{0xFF, 0xFE}), pb(2, "192.0.0.9"), pb(2, "198.18.3.4"),
           pb(2, "255.255.255.255"), pb(2, "224.1.1.1"), pb(2, "100.64.1.1"), pb(2, "1.2.3.4")});
  EXPECT_EQ(names(list, 1001), (S{"1.2.3.4", "192.0.0.9", "198.18.3.4", "1.2.3.4"}));
  EXPECT_EQ(names(list, 3005), S{});
  EXPECT_EQ(names(list, 1002), S{});

  Bytes hints = cat({pb(3, cat({pb(1, "2.2.2.2"), pb(7, "3.3.3.3"), pb(2, "127.0.0.1")})),
                     pb(2, "4.4.4.4"), pb(3, pb(9, "5.5.5.5"))});
  EXPECT_EQ(names(hints, 3005), (S{"2.2.2.2", "3.3.3.3", "5.5.5.5"}));
  EXPECT_EQ(names(hints, 1001), S{"4.4.4.4"});
}

TEST(FoxDirectory, LearningRules) {
  Bootstrap boot{ip("127.0.0.1"), ip("127.0.0.2")};
  Bytes list =
      cat({pb(2, "1.2.3.4"), pb(2, "10.0.0.1"), pb(2, "fox.example"), pb(2, "5.6.7.8:80")});
  Bytes hints = pb(3, cat({pb(1, "2.2.2.2"), pb(7, "3.3.3.3")}));
  Bytes other_hints = pb(3, pb(1, "6.6.6.6"));

  FoxDirectory d;
  d.learn(boot, ip("127.0.0.2"), 1001, list);
  EXPECT_EQ(d.listed_servers, (decltype(d.listed_servers){ip("1.2.3.4")}));
  EXPECT_EQ(d.known_servers, (decltype(d.known_servers){ip("1.2.3.4")}));

  auto before = d;
  d.learn(boot, ip("1.2.3.4"), 1001, pb(2, "7.7.7.7"));  // a listed server is no bootstrap
  d.learn(boot, ip("127.0.0.1"), 3005, hints);           // a bootstrap that is not listed
  d.learn(boot, ip("127.0.0.1"), 1002, list);            // another command
  EXPECT_EQ(d.listed_servers, before.listed_servers);
  EXPECT_EQ(d.known_servers, before.known_servers);

  d.learn(boot, ip("1.2.3.4"), 3005, hints);
  EXPECT_EQ(d.listed_servers, before.listed_servers);
  EXPECT_EQ(d.known_servers,
            (decltype(d.known_servers){ip("1.2.3.4"), ip("2.2.2.2"), ip("3.3.3.3")}));

  auto after = d;
  d.learn(boot, ip("2.2.2.2"), 3005, other_hints);  // known, not listed
  d.learn(boot, ip("3.3.3.3"), 3005, other_hints);
  EXPECT_EQ(d.known_servers, after.known_servers);
}

// Distinct public addresses 11.a.b.c, `count` of them from number `from`.
std::vector<std::string> public_addresses(std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < from + count; ++i)
    out.push_back(fmt::format("11.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255));
  return out;
}

Bytes list_of(const std::vector<std::string>& addresses, int field = 2) {
  Bytes out;
  for (const auto& a : addresses) {
    Bytes f = pb(field, a);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The directory holds at most kMaxServers addresses, whichever frames name
// them; what it holds keeps working, and a frame naming only known servers
// teaches as before.
TEST(FoxDirectory, TheDirectoryIsBounded) {
  Bootstrap boot{ip("127.0.0.1"), ip("127.0.0.2")};
  const std::size_t most = FoxDirectory::kMaxServers;
  struct Case {
    const char* name;
    std::uint16_t command;
    std::size_t named;  // in one frame
    std::size_t known;  // afterwards
    bool all_taken;
  };
  for (Case k : {Case{"an honest list", kServerList, 40, 40, true},
                 Case{"a list of exactly the bound", kServerList, most, most, true},
                 Case{"a flooding list", kServerList, 25000, most, false},
                 Case{"flooding hints", kServerHints, 25000, most, false}}) {
    SCOPED_TRACE(k.name);
    FoxDirectory d;
    Bytes payload = list_of(public_addresses(0, k.named));
    if (k.command == kServerHints) {
      // The hints come from a listed server.
      ASSERT_TRUE(d.learn(boot, ip("127.0.0.1"), kServerList, pb(2, "1.2.3.4")));
      payload = pb(3, payload);
      EXPECT_EQ(d.learn(boot, ip("1.2.3.4"), kServerHints, payload), k.all_taken);
      EXPECT_EQ(d.known_servers.size(), std::min(k.known, most));
      EXPECT_EQ(d.listed_servers.size(), 1u);
      continue;
    }
    EXPECT_EQ(d.learn(boot, ip("127.0.0.2"), k.command, payload), k.all_taken);
    EXPECT_EQ(d.known_servers.size(), k.known);
    EXPECT_EQ(d.listed_servers.size(), k.known);
    // The first addresses were taken, in order; the listed ones are all known.
    EXPECT_TRUE(d.known_servers.count(*parse_ipv4(public_addresses(0, 1)[0])));
    for (auto a : d.listed_servers) EXPECT_TRUE(d.known_servers.count(a));
    // Known addresses named again take no room: a full directory still lists them.
    Bytes again = list_of(public_addresses(0, 10));
    EXPECT_TRUE(d.learn(boot, ip("127.0.0.1"), kServerList, again));
    EXPECT_EQ(d.known_servers.size(), k.known);
  }
}

TEST(FoxDirectory, Allowed) {
  auto s = make_sockets();
  EXPECT_EQ(s->allowed("127.0.0.1"), ip("127.0.0.1"));
  EXPECT_EQ(s->allowed("127.0.0.2"), ip("127.0.0.2"));
  for (const char* host : {"127.0.0.3", "1.2.3.4", "localhost", "127.0.0.1:80", " 127.0.0.1",
                           "127.0.0.1 ", "127.0.0.01", ""})
    EXPECT_FALSE(s->allowed(host)) << host;

  s->directory->lock().guard->known_servers.insert(ip("1.2.3.4"));
  EXPECT_EQ(s->allowed("1.2.3.4"), ip("1.2.3.4"));

  // A poisoned directory admits the bootstrap servers only.
  try {
    auto held = s->directory->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(s->allowed("1.2.3.4"));
  EXPECT_TRUE(s->allowed("127.0.0.2"));
}

TEST(FoxDirectory, DefaultBootstrapIsTheBuildSetting) {
  std::string setting = VELMORA_FOX_BOOTSTRAP;
  auto comma = setting.find(',');
  ASSERT_NE(comma, std::string::npos);
  auto s = FoxSockets::create();
  EXPECT_EQ(s->allowed(setting.substr(0, comma)), ip(setting.substr(0, comma)));
  EXPECT_EQ(s->allowed(setting.substr(comma + 1)), ip(setting.substr(comma + 1)));
  EXPECT_FALSE(s->allowed("127.0.0.3"));
  EXPECT_EQ(s->config().heartbeat_interval, 20s);
  EXPECT_EQ(s->config().connect_timeout, 10s);
  EXPECT_EQ(s->config().write_timeout, 10s);
}

// ---------------------------------------------------------------- connections

TEST(FoxConnection, FramesBothWays) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  EXPECT_EQ(c.id, 0u);
  EXPECT_TRUE(c.channel->wait([](auto& ms) { return !ms.empty(); }));
  EXPECT_EQ(c.channel->messages().front().text, kSent);

  // No-delay and the write time-out on the socket; reads never time out.
  {
    fox_socket::SharedStream stream = s->connections->lock().guard->at(c.id)->stream;
    int fd = stream->lock().guard->fd();
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    timeval snd{}, rcv{};
    len = sizeof snd;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len), 0);
    EXPECT_EQ(snd.tv_sec, 10);
    EXPECT_EQ(snd.tv_usec, 0);
    len = sizeof rcv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len), 0);
    EXPECT_EQ(rcv.tv_sec, 0);
    EXPECT_EQ(rcv.tv_usec, 0);
  }

  // Sent frames arrive byte for byte.
  EXPECT_EQ(send(s, bytes_of("abc"), "0", "1001"), "ok");
  EXPECT_EQ(c.peer->read(12),
            (Bytes{0x00, 0x0A, 0x03, 0xE9, 0x00, 0x61, 0x62, 0x63, 0x06, 0xEF, 0x02, 0x13}));
  EXPECT_EQ(send(s, Bytes{}, "0", "7"), "ok");
  EXPECT_EQ(c.peer->read(9), wire(7, 0, {}));
  EXPECT_EQ(send(s, json::array({1, 255, 0}), "+0", "65535"), "ok");
  EXPECT_EQ(c.peer->read(12), wire(65535, 0, {1, 255, 0}));
  Bytes largest(kMaxBody);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = std::uint8_t(i % 251);
  EXPECT_EQ(send(s, largest, "0", "3"), "ok");
  Bytes got = c.peer->read(kMaxBody + 9);
  EXPECT_EQ(got, wire(3, 0, largest));
  EXPECT_EQ(got[0], 0xFF);
  EXPECT_EQ(got[1], 0xFF);

  // Received frames reach the channel as command + payload.
  Bytes big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 13);
  c.peer->write(cat({{0x00, 0x0A, 0x03, 0xE9, 0x00, 0x61, 0x62, 0x63, 0x06, 0xEF, 0x02, 0x13},
                     wire(42, 0, {}),
                     wire(0x1234, 2, deflated(bytes_of("hello fox"))),
                     wire(7, 2, deflated(big))}));
  ASSERT_TRUE(c.channel->wait_binaries(4));
  auto frames = c.channel->binaries();
  EXPECT_EQ(frames[0], (Bytes{0x03, 0xE9, 'a', 'b', 'c'}));
  EXPECT_EQ(frames[1], (Bytes{0x00, 42}));
  EXPECT_EQ(frames[2], cat({{0x12, 0x34}, bytes_of("hello fox")}));
  EXPECT_EQ(frames[3], cat({{0x00, 0x07}, big}));

  // The server ends between frames.
  c.peer->close();
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_EQ(send(s, Bytes{}, "0", "1"), "not connected");
  EXPECT_EQ(c.channel->count_closed(), 1);

  // The next connection takes the next id.
  Conn second = open(s, server, "127.0.0.1");
  EXPECT_EQ(second.id, 1u);
}

// One connection carries frames of every kind in turn, the largest inflated
// bodies between small ones.
TEST(FoxConnection, FramesOfEveryKindInTurn) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  std::mt19937 rng(5);
  auto pattern = [&](std::size_t n, bool compressible) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
      b[i] = compressible ? std::uint8_t('a' + i % 7 * (i % 3)) : std::uint8_t(rng());
    return b;
  };
  struct Frame {
    std::uint16_t command;
    bool compressed;
    Bytes payload;
  };
  const std::vector<Frame> frames = {
      {1, false, {}},
      {2, true, pattern(100, true)},
      {3, true, Bytes(5 << 20, 'z')},  // inflates far past the room kept between bodies
      {4, false, pattern(4096, false)},
      {5, true, pattern(60000, false)},  // stored blocks
      {6, true, pattern(300000, true)},
      {7, false, pattern(kMaxBody, false)},
      {8, true, bytes_of("x")},
      {9, true, {}},
      {10, true, Bytes(3 << 20, 0)},
      {11, false, bytes_of("abc")},
  };
  Bytes stream;
  for (const auto& f : frames) {
    const Bytes body = f.compressed ? deflated(f.payload) : f.payload;
    ASSERT_LE(body.size(), kMaxBody);
    stream = cat({stream, wire(f.command, f.compressed ? 2 : 0, body)});
  }
  c.peer->write(stream);
  ASSERT_TRUE(c.channel->wait_binaries(frames.size()));
  const auto got = c.channel->binaries();
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Bytes want = cat({{std::uint8_t(frames[i].command >> 8), std::uint8_t(frames[i].command)},
                            frames[i].payload});
    EXPECT_TRUE(got[i] == want) << "frame " << i << ": " << got[i].size() << " bytes, want "
                                << want.size();
  }
  c.peer->close();
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
}

TEST(FoxConnection, IdsAndRefusals) {
  auto s = make_sockets();
  auto ch = std::make_shared<TestChannel>();
  for (const char* host :
       {"fox.example", "127.0.0.1:80", " 127.0.0.1", "127.0.0.1 ", "127.0.0.01", "127.0.0.3"}) {
    auto r = connect(s, host, 1, ch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("{} is not a Fox server", host));
  }

  // A refused connect: a port nobody listens on.
  std::uint16_t dead_port;
  {
    Server gone;
    dead_port = gone.port();
  }
  auto refused = connect(s, "127.0.0.1", dead_port, ch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connecting: Connection refused (os error 111)");
  EXPECT_EQ(s->next_id.load(), 0u);

  // Both bootstrap servers are admitted with an empty directory.
  Server first("127.0.0.1"), second("127.0.0.2");
  Conn a = open(s, first, "127.0.0.1");
  Conn b = open(s, second, "127.0.0.2");
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(b.id, 1u);
}

// A listener on 127.0.0.1 whose accept queue is full: it drops further handshakes, so a connect
// to it hangs until its time-out.
class FullListener {
 public:
  FullListener() {
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(server_.port());
      inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  Server server_{"127.0.0.1", 0};
  std::vector<int> fillers_;
};

TEST(FoxConnection, ConnectTimesOut) {
  auto s = make_sockets(kNoSecondHeartbeat, 10s, 300ms);
  FullListener full;
  auto r = connect(s, "127.0.0.1", full.port(), std::make_shared<TestChannel>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connecting: connection timed out");
  EXPECT_EQ(s->next_id.load(), 0u);
}

// However many connects hang, each fails once its own time-out has passed since it was asked
// for, and a connect to a live server is answered while they all hang.
TEST(FoxConnection, HangingConnectsEachTimeOutOnTheirOwnAndHoldUpNoOther) {
  using Clock = std::chrono::steady_clock;
  constexpr int kHanging = 150;  // more than any pool has threads
  const std::chrono::milliseconds timeout = 2s * velmora::testing::kDeadlineScale;
  auto s = make_sockets(kNoSecondHeartbeat, 10s, timeout);
  FullListener full;
  struct Outcome {
    std::string text;
    Clock::duration took;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> outcomes;
  auto ch = std::make_shared<TestChannel>();
  for (int i = 0; i < kHanging; ++i) {
    const auto asked = Clock::now();
    fox_connect(s, "127.0.0.1", full.port(), ch, [&, asked](fw::Result<std::uint32_t> r) {
      std::lock_guard l(mu);
      outcomes.push_back({r ? "connected" : r.error().message(), Clock::now() - asked});
      cv.notify_all();
    });
  }
  Server live("127.0.0.2");
  Conn c = open(s, live, "127.0.0.2");
  ASSERT_TRUE(c.peer);
  EXPECT_EQ(c.id, 0u);
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(outcomes.empty()) << "a hanging connect ended before the live one was answered";
    ASSERT_TRUE(cv.wait_for(l, timeout * 4, [&] { return outcomes.size() == kHanging; }));
  }
  Clock::duration longest{};
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.text, "connecting: connection timed out");
    EXPECT_GE(o.took, timeout);
    longest = std::max(longest, o.took);
  }
  // Not one of them waited for another to end first.
  EXPECT_LT(longest, timeout * 3 / 2);
  EXPECT_EQ(s->next_id.load(), 1u);
}

TEST(FoxConnection, SendHeaders) {
  auto s = make_sockets();
  s->next_id = 7;
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  ASSERT_EQ(c.id, 7u);
  using H = std::optional<std::string>;
  struct Case {
    H socket, command;
    std::string want;
  } cases[] = {
      {"7", "1", "ok"},
      {"+7", "2", "ok"},
      {"0007", "3", "ok"},
      {"-7", "1", "invalid fox-socket"},
      {"+-7", "1", "invalid fox-socket"},
      {"++7", "1", "invalid fox-socket"},
      {"+", "1", "invalid fox-socket"},
      {" 7", "1", "invalid fox-socket"},
      {"7 ", "1", "invalid fox-socket"},
      {"\t7", "1", "invalid fox-socket"},
      {"", "1", "invalid fox-socket"},
      {"0x7", "1", "invalid fox-socket"},
      {"4294967296", "1", "invalid fox-socket"},
      {"7\xC3\xA9", "1", "missing fox-socket header"},
      {"7\x7F", "1", "missing fox-socket header"},
      {"7\n", "1", "missing fox-socket header"},
      {std::nullopt, "1", "missing fox-socket header"},
      {std::nullopt, std::nullopt, "missing fox-socket header"},
      {"-7", "65536", "invalid fox-socket"},
      {"7", "65536", "invalid fox-command"},
      {"7", "-1", "invalid fox-command"},
      {"7", "\x80", "missing fox-command header"},
      {"7", std::nullopt, "missing fox-command header"},
      {"4294967295", "1", "not connected"},
      {"8", "1", "not connected"},
      {"7", "0", "ok"},
      {"7", "+65535", "ok"},
  };
  Bytes expected;
  for (auto& k : cases) {
    EXPECT_EQ(send(s, bytes_of("x"), k.socket, k.command), k.want)
        << (k.socket ? *k.socket : "(none)") << " / " << (k.command ? *k.command : "(none)");
    if (k.want == "ok") {
      auto cmd = parse_decimal(*k.command, 65535);
      expected = cat({expected, wire(std::uint16_t(*cmd), 0, {'x'})});
    }
  }
  // Exactly the accepted frames reached the server, in order.
  EXPECT_EQ(c.peer->read(expected.size()), expected);

  struct JsonCase {
    json body;
    std::string want;
  } json_cases[] = {
      {json::array({104, 105}), "ok"},
      {json::array(), "ok"},
      {json::object({{"a", 1}}), "invalid type: map, expected a sequence"},
      {json("abc"), "invalid type: string \"abc\", expected a sequence"},
      {json::array({1, 256}), "invalid value: integer `256`, expected u8"},
      {json::array({-1}), "invalid value: integer `-1`, expected u8"},
      {json::array({1.5}), "invalid type: floating point `1.5`, expected u8"},
      {json::array({"a"}), "invalid type: string \"a\", expected u8"},
      {json::array({nullptr}), "invalid type: null, expected u8"},
  };
  Bytes json_expected;
  for (auto& k : json_cases) {
    EXPECT_EQ(send(s, k.body, "7", "9"), k.want) << k.body.dump();
    if (k.want == "ok") json_expected = cat({json_expected, wire(9, 0, k.body.get<Bytes>())});
  }
  EXPECT_EQ(c.peer->read(json_expected.size()), json_expected);
  c.peer->close();
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
}

TEST(FoxConnection, BodyTooLongClosesTheConnection) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  EXPECT_EQ(send(s, Bytes(kMaxBody + 1, 1), "0", "5"), "65529-byte body is too long");
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_TRUE(c.peer->at_eof());  // nothing of the refused frame reached the wire
  EXPECT_EQ(send(s, Bytes{}, "0", "5"), "not connected");
}

TEST(FoxConnection, PageClose) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  EXPECT_EQ(close_id(s, c.id), "ok");
  EXPECT_EQ(close_id(s, c.id), "ok");
  EXPECT_EQ(close_id(s, 12345), "ok");
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_TRUE(c.peer->at_eof());
  EXPECT_EQ(send(s, Bytes{}, "0", "1"), "not connected");

  // A close that cuts an incoming frame short.
  Conn d = open(s, server);
  ASSERT_TRUE(d.peer);
  Bytes cut = wire(2, 0, bytes_of("cut"));
  cut.resize(5);
  d.peer->write(cat({wire(1, 0, bytes_of("whole")), cut}));
  ASSERT_TRUE(d.channel->wait_binaries(1));
  EXPECT_EQ(close_id(s, d.id), "ok");
  EXPECT_EQ(d.channel->wait_closed(), closed_with("failed to fill whole buffer"));
  EXPECT_EQ(c.channel->count_closed(), 1);
  EXPECT_EQ(d.channel->count_closed(), 1);
}

TEST(FoxConnection, CloseEndsTheHeartbeat) {
  auto s = make_sockets(50ms);
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  std::weak_ptr<fw::Mutex<Stream>> write = s->connections->lock().guard->at(c.id)->stream;
  EXPECT_EQ(close_id(s, c.id), "ok");
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_TRUE(c.peer->drains_to_eof());
  // The heartbeat's next write fails and the thread lets go of the write handle.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!write.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(write.expired());
  // The closed message is the reader's last; one heartbeat notice at most follows it.
  auto ms = c.channel->messages();
  auto closed = std::find_if(ms.begin(), ms.end(), [](auto& m) { return m.text == kClosed; });
  ASSERT_NE(closed, ms.end());
  EXPECT_LE(ms.end() - closed - 1, 1);
  for (auto it = closed + 1; it != ms.end(); ++it) EXPECT_EQ(it->text, kSent);
  EXPECT_EQ(c.channel->count_closed(), 1);
}

// Fills the connection's send path while the server reads nothing; `settle`
// is the pause after which nothing more must get through.
void fill_send_buffer(const std::shared_ptr<FoxSockets>& s, std::uint32_t id,
                      std::chrono::milliseconds settle = 100ms) {
  fox_socket::SharedStream stream = s->connections->lock().guard->at(id)->stream;
  auto held = stream->lock();
  // A fixed send buffer: no autotuning that would make room again later.
  int small = 4096;
  setsockopt(held.guard->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes junk(1 << 16, 0);
  // Fill until a pause lets nothing more through.
  std::size_t total = 0, before = 1;
  for (int round = 0; round < 40 && total != before; ++round) {
    before = total;
    ssize_t n;
    while ((n = ::send(held.guard->fd(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) >
           0)
      total += std::size_t(n);
    if (settle == 0ms) break;
    std::this_thread::sleep_for(settle);
  }
}

TEST(FoxConnection, FailedWriteClosesTheConnection) {
  auto s = make_sockets(kNoSecondHeartbeat, 200ms);
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  fill_send_buffer(s, c.id);
  EXPECT_EQ(send(s, bytes_of("late"), "0", "1"), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_EQ(send(s, bytes_of("late"), "0", "1"), "not connected");
  EXPECT_EQ(c.channel->count_closed(), 1);
}

// Sends answered so far, by the order they were made in.
class Outcomes {
 public:
  std::function<void(fw::Status)> slot(std::size_t i) {
    return [this, i](fw::Status st) {
      std::lock_guard l(mu_);
      texts_[i] = text(st);
      cv_.notify_all();
    };
  }
  explicit Outcomes(std::size_t n) : texts_(n) {}
  std::size_t answered() {
    std::lock_guard l(mu_);
    return std::size_t(
        std::count_if(texts_.begin(), texts_.end(), [](auto& t) { return !t.empty(); }));
  }
  bool wait_all(std::chrono::milliseconds t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] {
      return std::all_of(texts_.begin(), texts_.end(), [](auto& t) { return !t.empty(); });
    });
  }
  std::vector<std::string> texts() {
    std::lock_guard l(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

Bytes numbered(std::size_t i, std::size_t size) {
  Bytes b(size, std::uint8_t(i * 7));
  b[0] = std::uint8_t(i >> 8);
  b[1] = std::uint8_t(i);
  return b;
}

// Sends made at once on a connection whose server takes its time reach it
// whole and in the order they were made, more of them than the socket pool has
// threads.
TEST(FoxConnection, SendsKeepTheirOrderBehindASlowServer) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  const std::size_t count = fw::PoolLimits::for_machine().sockets + 40;
  Outcomes outcomes(count);
  for (std::size_t i = 0; i < count; ++i)
    fox_send(s, numbered(i, 20000), "0", "77", outcomes.slot(i));
  Bytes expected;
  for (std::size_t i = 0; i < count; ++i)
    expected = cat({expected, wire(77, 0, numbered(i, 20000))});
  std::this_thread::sleep_for(200ms);  // the server starts reading late
  EXPECT_TRUE(c.peer->read(expected.size()) == expected) << "the frames differ from the sends";
  ASSERT_TRUE(outcomes.wait_all(kWait));
  EXPECT_EQ(outcomes.texts(), std::vector<std::string>(count, "ok"));
}

// A server that reads nothing: its connection's sends hold one thread of the
// socket pool at most, a send on another connection is answered while they
// all wait, and they all end with the error of the write that timed out.
TEST(FoxConnection, AStalledConnectionHoldsUpNoOther) {
  auto s = make_sockets(kNoSecondHeartbeat, 2s * velmora::testing::kDeadlineScale);
  Server server;
  Conn stalled = open(s, server);
  Conn live = open(s, server);
  ASSERT_TRUE(stalled.peer && live.peer);
  fill_send_buffer(s, stalled.id);
  const std::size_t count = 3 * fw::PoolLimits::for_machine().sockets;
  Outcomes outcomes(count);
  for (std::size_t i = 0; i < count; ++i)
    fox_send(s, numbered(i, kMaxBody), std::to_string(stalled.id), "5", outcomes.slot(i));
  EXPECT_EQ(send(s, bytes_of("move"), std::to_string(live.id), "1"), "ok");
  EXPECT_EQ(outcomes.answered(), 0u) << "the live send waited for a stalled one";
  EXPECT_EQ(live.peer->read(13), wire(1, 0, bytes_of("move")));

  ASSERT_TRUE(outcomes.wait_all(kWait * 2));
  EXPECT_EQ(outcomes.texts(),
            std::vector<std::string>(count, "Resource temporarily unavailable (os error 11)"));
  EXPECT_EQ(stalled.channel->wait_closed(), kClosed);
  EXPECT_EQ(send(s, bytes_of("late"), std::to_string(stalled.id), "1"), "not connected");
  EXPECT_EQ(send(s, bytes_of("more"), std::to_string(live.id), "1"), "ok");
}

// Sends queued behind a close answer as an ended connection does, and what one
// connection may hold queued for sending is bounded. The write time-out is far
// longer than the case: the close alone ends the stalled write, however slowly
// the sends are queued.
TEST(FoxConnection, QueuedSendsAndTheSendBound) {
  auto s = make_sockets(kNoSecondHeartbeat, kNeverTimesOut);
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  fill_send_buffer(s, c.id);
  const std::size_t per_send = kMaxBody + kSendCost;
  const std::size_t fit = kSendQueueBytes / per_send;
  Outcomes outcomes(fit + 1);
  for (std::size_t i = 0; i <= fit; ++i)
    fox_send(s, numbered(i, kMaxBody), "0", "5", outcomes.slot(i));
  // The one past the bound is refused at once; the connection stays.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       outcomes.answered() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(outcomes.texts()[fit],
            fmt::format("send queue full ({} bytes waiting)", fit * per_send));
  EXPECT_EQ(outcomes.answered(), 1u);
  EXPECT_EQ(s->connections->lock().guard->count(c.id), 1u);
  // The close answers at once, the write in flight and the sends behind it as the closed
  // connection's: were it to wait for the write, nothing would answer within the case.
  EXPECT_EQ(close_id(s, c.id), "ok");
  ASSERT_TRUE(outcomes.wait_all(kWait));
  auto texts = outcomes.texts();
  for (std::size_t i = 0; i < fit; ++i) EXPECT_EQ(texts[i], "not connected") << i;
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
}

// Many connections whose servers read nothing, each with a full send queue,
// hold no thread: a send on a healthy connection is answered while every
// stalled send waits (control: the same send with no stalled connection), and
// closing the stalled connections answers their sends at once.
TEST(FoxConnection, StalledConnectionsHoldNoThread) {
  struct Case {
    const char* name;
    std::size_t stalled;
  };
  for (Case k : {Case{"no stalled connection", 0}, Case{"40 stalled connections", 40}}) {
    SCOPED_TRACE(k.name);
    auto s = make_sockets(kNoSecondHeartbeat, kNeverTimesOut);
    Server server("127.0.0.1", 64);
    Conn live = open(s, server);
    ASSERT_TRUE(live.peer);
    std::vector<Conn> stalled;
    for (std::size_t i = 0; i < k.stalled; ++i) {
      stalled.push_back(open(s, server));
      ASSERT_TRUE(stalled.back().peer);
      fill_send_buffer(s, stalled.back().id, 0ms);
    }
    // More stalled sends in all than the socket pool has threads.
    const std::size_t per = 2 + fw::PoolLimits::for_machine().sockets / 8;
    Outcomes outcomes(k.stalled * per);
    for (std::size_t i = 0; i < k.stalled; ++i)
      for (std::size_t j = 0; j < per; ++j)
        fox_send(s, numbered(j, kMaxBody), std::to_string(stalled[i].id), "5",
                 outcomes.slot(i * per + j));
    EXPECT_EQ(send(s, bytes_of("move"), std::to_string(live.id), "1"), "ok");
    EXPECT_EQ(live.peer->read(13), wire(1, 0, bytes_of("move")));
    EXPECT_EQ(outcomes.answered(), 0u) << "a stalled send ended";
    for (auto& c : stalled) EXPECT_EQ(close_id(s, c.id), "ok");
    ASSERT_TRUE(outcomes.wait_all(kWait));
    EXPECT_EQ(outcomes.texts(), std::vector<std::string>(k.stalled * per, "not connected"));
    for (auto& c : stalled) EXPECT_EQ(c.channel->wait_closed(), kClosed);
    EXPECT_EQ(send(s, bytes_of("more"), std::to_string(live.id), "1"), "ok");
  }
}

// Sends, closes and connects never wait behind work of the blocking pool, inference's pool.
TEST(FoxConnection, SendsClosesAndConnectsRunWhileTheBlockingPoolIsSaturated) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  const std::size_t limit = fw::PoolLimits::for_machine().blocking;
  struct Held {
    std::latch release{1};
    std::atomic<std::size_t> started{0};
  };
  auto held = std::make_shared<Held>();
  // The held jobs go however the test ends.
  struct Release {
    std::shared_ptr<Held> held;
    ~Release() { held->release.count_down(); }
  } release{held};
  for (std::size_t i = 0; i < limit + 20; ++i)
    fw::Runtime::global().spawn_blocking_detached([held] {
      ++held->started;
      held->release.wait();
    });
  for (auto until = std::chrono::steady_clock::now() + kWait;
       held->started.load() < limit && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held->started.load(), limit);

  EXPECT_EQ(send(s, bytes_of("move"), "0", "1"), "ok");
  EXPECT_EQ(c.peer->read(13), wire(1, 0, bytes_of("move")));
  Conn d = open(s, server);
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(close_id(s, c.id), "ok");
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_EQ(held->started.load(), limit);  // the pool was held all along
}

TEST(FoxConnection, HeartbeatsAndFailedHeartbeat) {
  auto s = make_sockets(50ms, 200ms);
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  EXPECT_EQ(c.peer->read(18), cat({kHeartbeat, kHeartbeat}));
  EXPECT_TRUE(c.channel->wait([](auto& ms) {
    return std::count_if(ms.begin(), ms.end(), [](auto& m) { return m.text == kSent; }) >= 3;
  }));
  // Keep the table entry, then stop taking data: the next heartbeat times out.
  fill_send_buffer(s, c.id);
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_EQ(send(s, bytes_of("x"), "0", "1"), "not connected");
  EXPECT_EQ(c.channel->count_closed(), 1);
}

// Connections end with the page that opened them: a new page, or the end of
// the web view, closes them, and their ids are not connected for any later
// page; the connections of the page still shown stay and work (the control).
TEST(FoxConnection, ConnectionsEndWithTheirPage) {
  struct Case {
    const char* name;
    std::function<void(fw::PageEnds&)> then;
    bool ends;
  };
  const Case cases[] = {
      {"the page stays", [](fw::PageEnds&) {}, false},
      {"a new page", [](fw::PageEnds& p) { p.new_page(2); }, true},
      {"the web view goes", [](fw::PageEnds& p) { p.end(); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = make_sockets(kNoSecondHeartbeat, kNeverTimesOut);
    Server server("127.0.0.1", 64);
    auto pages = std::make_shared<fw::PageEnds>();
    pages->new_page(1);
    std::vector<Conn> conns;
    for (int i = 0; i < 30; ++i) {
      Conn c;
      c.channel->pages = pages;
      c.channel->page = 1;
      auto id = connect(s, "127.0.0.1", server.port(), c.channel);
      ASSERT_TRUE(id);
      c.id = *id;
      c.peer = server.accept();
      ASSERT_TRUE(c.peer);
      EXPECT_EQ(c.peer->read(9), kHeartbeat);
      conns.push_back(std::move(c));
    }
    // One stalled send on the first, which the end of the page answers.
    fill_send_buffer(s, conns[0].id, 0ms);
    Outcomes stalled(1);
    fox_send(s, numbered(0, kMaxBody), std::to_string(conns[0].id), "5", stalled.slot(0));
    k.then(*pages);
    for (auto& c : conns) {
      const std::string id = std::to_string(c.id);
      if (k.ends) {
        EXPECT_EQ(c.channel->wait_closed(), kClosed);
        EXPECT_TRUE(c.peer->drains_to_eof());
        EXPECT_EQ(send(s, bytes_of("late"), id, "1"), "not connected");
      } else if (c.id != conns[0].id) {
        EXPECT_EQ(send(s, bytes_of("move"), id, "1"), "ok");
        EXPECT_EQ(c.peer->read(13), wire(1, 0, bytes_of("move")));
      }
    }
    if (k.ends) {
      ASSERT_TRUE(stalled.wait_all(kWait));
      EXPECT_EQ(stalled.texts()[0], "not connected");
      EXPECT_EQ(s->connections->lock().guard->size(), 0u);
    } else {
      EXPECT_EQ(stalled.answered(), 0u);
      EXPECT_EQ(s->connections->lock().guard->size(), 30u);
      EXPECT_EQ(close_id(s, conns[0].id), "ok");
      ASSERT_TRUE(stalled.wait_all(kWait));
    }
    // A connection opened for a page already gone is closed at once.
    Conn late;
    late.channel->pages = pages;
    late.channel->page = 1;
    auto id = connect(s, "127.0.0.1", server.port(), late.channel);
    ASSERT_TRUE(id);
    if (k.ends) {
      EXPECT_EQ(late.channel->wait_closed(), kClosed);
      EXPECT_EQ(send(s, bytes_of("late"), std::to_string(*id), "1"), "not connected");
    } else {
      EXPECT_EQ(send(s, bytes_of("move"), std::to_string(*id), "1"), "ok");
    }
  }
}

// What waits for a page's end runs once, when a later page is committed or the
// web view ends, and not when its handle was dropped first.
TEST(FoxConnection, PageEndsRunOnceForEarlierPages) {
  fw::PageEnds pages;
  pages.new_page(3);
  std::map<std::string, int> ran;
  auto on = [&](std::string name) { return [&ran, name] { ++ran[name]; }; };
  auto older = pages.add(2, on("older"));  // already gone: at once
  EXPECT_EQ(older, nullptr);
  auto shown = pages.add(3, on("shown"));
  auto dropped = pages.add(3, on("dropped"));
  auto next = pages.add(4, on("next"));
  dropped.reset();
  EXPECT_EQ(ran, (std::map<std::string, int>{{"older", 1}}));
  pages.new_page(4);
  pages.new_page(4);
  EXPECT_EQ(ran, (std::map<std::string, int>{{"older", 1}, {"shown", 1}}));
  pages.end();
  pages.end();
  auto after = pages.add(5, on("after"));
  EXPECT_EQ(ran,
            (std::map<std::string, int>{{"older", 1}, {"shown", 1}, {"next", 1}, {"after", 1}}));
}

TEST(FoxConnection, RefusingChannel) {
  auto s = make_sockets(30ms);
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  c.channel->refuse = true;
  // Heartbeats go on while the page refuses them...
  EXPECT_EQ(c.peer->read(27), cat({kHeartbeat, kHeartbeat, kHeartbeat}));
  // ...until a frame from the server cannot be passed on.
  c.peer->write(wire(1, 0, bytes_of("x")));
  EXPECT_TRUE(c.peer->drains_to_eof());
  EXPECT_EQ(send(s, Bytes{}, "0", "1"), "not connected");
  EXPECT_TRUE(c.channel->binaries().empty());
}

struct ReceiveCase {
  enum End { Wait, Close, Reset };
  const char* name;
  std::function<Bytes()> bytes;  // what the server sends
  End then;                      // then it waits, closes or resets the connection
  std::string error;             // the closed message's error, "" for {"closed":true}
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class FoxReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(FoxReceive, EndsTheConnection) {
  const auto& k = GetParam();
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  c.peer->write(k.bytes());
  if (k.then == ReceiveCase::Close) c.peer->close();
  if (k.then == ReceiveCase::Reset) c.peer->reset();
  EXPECT_EQ(c.channel->wait_closed(), k.error.empty() ? kClosed : closed_with(k.error));
  EXPECT_TRUE(c.channel->binaries().empty());
  if (k.then == ReceiveCase::Wait) {
    EXPECT_TRUE(c.peer->at_eof());
  }
  EXPECT_EQ(send(s, Bytes{}, "0", "1"), "not connected");
  EXPECT_EQ(c.channel->count_closed(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FoxReceive,
    ::testing::Values(
        ReceiveCase{"length_zero",
                    [] {
                      return Bytes{0x00, 0x00};
                    },
                    ReceiveCase::Wait, "frame too short (0 bytes)"},
        ReceiveCase{"length_six", [] { return Bytes{0x00, 0x06, 1, 2, 3, 4, 5, 6}; },
                    ReceiveCase::Wait, "frame too short (6 bytes)"},
        // A short length field is acted on only once its bytes have arrived.
        ReceiveCase{"length_six_cut",
                    [] {
                      return Bytes{0x00, 0x06, 1, 2};
                    },
                    ReceiveCase::Close, "failed to fill whole buffer"},
        ReceiveCase{"checksum_over_length", [] { return wire(1001, 0, bytes_of("abc"), true); },
                    ReceiveCase::Wait, "frame checksum mismatch"},
        ReceiveCase{"flags_one", [] { return wire(1001, 1, bytes_of("abc")); }, ReceiveCase::Wait,
                    "unknown frame flags 1 on command 1001"},
        ReceiveCase{"flags_three", [] { return wire(7, 3, {}); }, ReceiveCase::Wait,
                    "unknown frame flags 3 on command 7"},
        ReceiveCase{"corrupt_deflate", [] { return wire(7, 2, bytes_of("not zlib at all")); },
                    ReceiveCase::Wait, "corrupt deflate stream"},
        ReceiveCase{"empty_deflate", [] { return wire(7, 2, {}); }, ReceiveCase::Wait,
                    "incomplete deflate stream"},
        ReceiveCase{"dictionary_announced",
                    [] {
                      return wire(7, 2, {0x78, 0x20, 0, 0});
                    },
                    ReceiveCase::Wait, "incomplete deflate stream"},
        ReceiveCase{"dictionary_id",
                    [] {
                      return wire(7, 2, {0x78, 0x20, 0, 0, 0, 1});
                    },
                    ReceiveCase::Wait, "corrupt deflate stream"},
        ReceiveCase{"cut_deflate",
                    [] {
                      Bytes d = deflated(Bytes(5000, 'q'));
                      d.resize(d.size() - 6);
                      return wire(7, 2, d);
                    },
                    ReceiveCase::Wait, "incomplete deflate stream"},
        ReceiveCase{"bomb", [] { return wire(5, 2, deflated(Bytes(kMaxInflated + 1, 0))); },
                    ReceiveCase::Wait, "inflated body exceeds 67108864 bytes"},
        ReceiveCase{"compressed_checksum",
                    [] {
                      Bytes f = wire(7, 2, deflated(bytes_of("hello fox")));
                      f.back() ^= 1;
                      return f;
                    },
                    ReceiveCase::Wait, "frame checksum mismatch"},
        ReceiveCase{"flags_one_checksum", [] { return wire(1001, 1, bytes_of("abc"), true); },
                    ReceiveCase::Wait, "frame checksum mismatch"},
        ReceiveCase{"inside_compressed_body",
                    [] {
                      Bytes f = wire(7, 2, deflated(Bytes(5000, 'q')));
                      f.resize(f.size() - 6);
                      return f;
                    },
                    ReceiveCase::Close, "failed to fill whole buffer"},
        ReceiveCase{"inside_plain_body",
                    [] {
                      Bytes f = wire(7, 0, Bytes(3000, 'q'));
                      f.resize(f.size() - 1);
                      return f;
                    },
                    ReceiveCase::Close, "failed to fill whole buffer"},
        ReceiveCase{"between_frames", [] { return Bytes{}; }, ReceiveCase::Close, ""},
        ReceiveCase{"one_length_byte", [] { return Bytes{0x00}; }, ReceiveCase::Close, ""},
        ReceiveCase{"inside_frame",
                    [] {
                      return Bytes{0x00, 0x0A, 0x03};
                    },
                    ReceiveCase::Close, "failed to fill whole buffer"},
        ReceiveCase{"reset", [] { return Bytes{}; }, ReceiveCase::Reset,
                    "Connection reset by peer (os error 104)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each stream that zlib refuses ends the connection as a corrupt one.
std::vector<ReceiveCase> lenient_stream_cases() {
  std::vector<ReceiveCase> out;
  for (auto& k : lenient_streams())
    out.push_back(ReceiveCase{k.name, [body = k.body] { return wire(7, 2, body); },
                              ReceiveCase::Wait, "corrupt deflate stream"});
  return out;
}

INSTANTIATE_TEST_SUITE_P(ZlibRefuses, FoxReceive, ::testing::ValuesIn(lenient_stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FoxReceiveEnd, ChannelRefusesAFrame) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  c.channel->on_binary([&](const Bytes&) { c.channel->refuse = true; });
  c.peer->write(wire(1, 0, {}));
  EXPECT_TRUE(c.peer->at_eof());
  EXPECT_EQ(send(s, Bytes{}, "0", "1"), "not connected");
  EXPECT_EQ(c.channel->count_closed(), 0);  // the last message was refused too
}

TEST(FoxReceiveEnd, PoisonedDirectory) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  try {
    auto held = s->directory->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  c.peer->write(wire(1, 0, {}));
  EXPECT_EQ(c.channel->wait_closed(), closed_with("poisoned lock: another task failed inside"));
  EXPECT_TRUE(c.channel->binaries().empty());
}

// ---------------------------------------------------------------- back-pressure

// A page channel over the real queue of messages waiting for a page; its JSON
// messages are recorded.
class QueueChannel : public TestChannel {
 public:
  QueueChannel(fw::ChannelQueue& queue, std::uint64_t page, std::uint32_t channel = 1)
      : queue_(queue), page_(page), sender_(std::make_shared<fw::ChannelQueue::Sender>(channel)) {}
  fw::Status send_binary(Bytes b) override {
    switch (queue_.push(sender_, page_, next_, std::move(b))) {
      case fw::ChannelQueue::Pushed::Gone:
        return fw::Error("the page of this channel is gone");
      case fw::ChannelQueue::Pushed::Stopped:
        return fw::Error("the channel was closed");
      case fw::ChannelQueue::Pushed::TooLarge:
        return fw::Error("too large");
      default:
        return {};
    }
  }
  fw::Status hold_room(std::size_t bytes) override {
    auto held = grown(queue_.reserve(sender_, page_, bytes));
    if (!held) return std::move(held).error();
    return {};
  }
  fw::Result<bool> grow_room(std::size_t bytes) override {
    return grown(queue_.try_grow(sender_, page_, bytes));
  }
  void release_room() override { queue_.release(*sender_); }
  void stop_waiting() override {
    stopped_ = true;
    queue_.stop(*sender_);
  }
  void discard() override {
    stopped_ = true;
    queue_.discard(*sender_);
  }
  bool stopped() const override { return stopped_; }

 private:
  fw::ChannelQueue& queue_;
  const std::uint64_t page_;
  fw::ChannelQueue::SenderPtr sender_;
  std::atomic<std::uint32_t> next_{0};
  std::atomic<bool> stopped_{false};

  static fw::Result<bool> grown(fw::ChannelQueue::Held h) {
    switch (h) {
      case fw::ChannelQueue::Held::Held:
        return true;
      case fw::ChannelQueue::Held::Busy:
        return false;
      case fw::ChannelQueue::Held::Gone:
        return fw::Error("the page of this channel is gone");
      default:
        return fw::Error("the channel was closed");
    }
  }
};

// Writes frames numbered from `first` until the socket has taken nothing for
// `quiet` (the reader stopped reading) or `most` bytes went out; the number of
// frames written.
std::uint32_t flood(Peer& peer, std::uint32_t first, std::size_t most,
                    std::chrono::milliseconds quiet = 300ms * velmora::testing::kDeadlineScale) {
  std::uint32_t i = first;
  std::size_t sent = 0;
  Bytes pending;
  while (sent < most) {
    if (pending.empty()) {
      Bytes body(30000, std::uint8_t(i));
      body[0] = std::uint8_t(i >> 24), body[1] = std::uint8_t(i >> 16);
      body[2] = std::uint8_t(i >> 8), body[3] = std::uint8_t(i);
      pending = wire(9, 0, body);
      ++i;
    }
    pollfd p{peer.fd(), POLLOUT, 0};
    if (::poll(&p, 1, int(quiet.count())) != 1) break;
    ssize_t n = ::send(peer.fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += std::size_t(n);
    pending.erase(pending.begin(), pending.begin() + n);
  }
  if (!pending.empty()) --i;  // the frame cut short is not counted
  return i - first;
}

// A server faster than the page: the reader stops reading while the page's
// queue for the channel is full, takes up again as the page collects, and its
// wait ends when the connection is closed or the page goes.
TEST(FoxBackPressure, TheReaderWaitsForThePage) {
  const std::size_t bound = 256 << 10;
  struct Case {
    const char* name;
    bool page_goes;
    std::string closed;
  } cases[] = {
      {"closed", false, kClosed},
      {"page gone", true, closed_with("the page of this channel is gone")},
  };
  for (const auto& k : cases) {
    fw::ChannelQueue queue({bound, /*large_bytes=*/64 << 10, /*batch_bytes=*/64 << 10});
    auto s = make_sockets();
    Server server;
    auto channel = std::make_shared<QueueChannel>(queue, 0);
    auto id = connect(s, "127.0.0.1", server.port(), channel);
    ASSERT_TRUE(id) << k.name;
    auto peer = server.accept();
    ASSERT_TRUE(peer) << k.name;
    ASSERT_EQ(peer->read(9), kHeartbeat);
    // The server's writes stall once the queue and the socket buffers are full.
    const std::size_t most = std::size_t(256) << 20;
    std::uint32_t written = flood(*peer, 0, most);
    EXPECT_LT(written * 30000ull, most) << k.name << ": the server was never held back";
    EXPECT_LE(queue.held_bytes(), bound + (64 << 10)) << k.name;
    // The page collects everything there is, in order, and the server writes again.
    std::uint32_t next = 0;
    auto collect = [&] {
      for (auto& m : queue.take().messages) {
        if (m.bytes.size() != 30002) {
          ADD_FAILURE() << k.name << ": a message of " << m.bytes.size() << " bytes";
          continue;
        }
        std::uint32_t n = std::uint32_t(m.bytes[2]) << 24 | std::uint32_t(m.bytes[3]) << 16 |
                          std::uint32_t(m.bytes[4]) << 8 | m.bytes[5];
        EXPECT_EQ(n, next) << k.name;
        next = n + 1;
      }
    };
    for (auto until = std::chrono::steady_clock::now() + kWait;
         next < written && std::chrono::steady_clock::now() < until;)
      collect();
    EXPECT_EQ(next, written) << k.name;
    std::uint32_t more = flood(*peer, written, most);
    EXPECT_GT(more, 0u) << k.name;
    EXPECT_LT(more * 30000ull, most) << k.name;
    // The reader waits for room; this ends its wait.
    if (k.page_goes)
      queue.new_page(1);
    else
      EXPECT_EQ(close_id(s, *id), "ok");
    EXPECT_EQ(channel->wait_closed(), k.closed) << k.name;
    EXPECT_TRUE(peer->drains_to_eof()) << k.name;
    EXPECT_EQ(send(s, Bytes{}, std::to_string(*id), "1"), "not connected") << k.name;
  }
}

// Connections whose frames inflate to more than the page's web view holds
// for small messages share its one bound: each reader inflates only in room
// it holds, one large message at a time is queued beside the others, and the
// page gets every frame whole and in order, taking from the channels in turn.
TEST(FoxBackPressure, CompressedFloodsShareTheViewsBound) {
  const std::size_t view = 256 << 10;
  // The room beside the shared one takes the inflater's growing output buffer.
  const std::size_t large = (4 << 20) + (64 << 10);
  const std::size_t inflated = 3 << 20;  // past the view's room, within the room beside it
  constexpr std::uint32_t kConnections = 3, kFrames = 6;
  fw::ChannelQueue queue({view, large, /*batch_bytes=*/64 << 10});
  auto s = make_sockets();
  Server server;
  std::vector<std::shared_ptr<QueueChannel>> channels;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::uint32_t> ids;
  // The readers end before the queue they use goes.
  struct Closer {
    std::shared_ptr<FoxSockets>& s;
    std::vector<std::uint32_t>& ids;
    std::vector<std::shared_ptr<QueueChannel>>& channels;
    ~Closer() {
      for (auto id : ids) close_id(s, id);
      for (auto& c : channels) EXPECT_EQ(c->wait_closed(), kClosed);
    }
  } closer{s, ids, channels};
  for (std::uint32_t c = 0; c < kConnections; ++c) {
    channels.push_back(std::make_shared<QueueChannel>(queue, 0, c));
    auto id = connect(s, "127.0.0.1", server.port(), channels.back());
    ASSERT_TRUE(id);
    ids.push_back(*id);
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->read(9), kHeartbeat);
    peers.push_back(std::move(peer));
  }
  // Every frame is small on the wire: all of them fit the socket buffers, so
  // only the readers' waits for room hold the inflated frames back.
  for (std::uint32_t c = 0; c < kConnections; ++c) {
    Bytes all;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      Bytes plain(inflated, std::uint8_t(0x30 + c));
      plain[0] = std::uint8_t(i);
      Bytes frame = wire(9, 2, deflated(plain));
      all.insert(all.end(), frame.begin(), frame.end());
    }
    peers[c]->write(all);
  }
  // Nothing is collected until the room beside the shared one is taken.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (queue.queued_bytes() < inflated && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_GE(queue.queued_bytes(), inflated);
  EXPECT_LE(queue.held_bytes(), view + large);

  std::map<std::uint32_t, Bytes> partial;
  std::map<std::uint32_t, std::vector<std::uint8_t>> got;  // each channel's frame numbers
  std::size_t whole = 0;
  while (whole < kConnections * kFrames && std::chrono::steady_clock::now() < until) {
    EXPECT_LE(queue.held_bytes(), view + large);
    for (auto& m : queue.take().messages) {
      Bytes& p = partial[m.channel];
      ASSERT_EQ(p.size(), m.offset) << "a piece out of turn";
      p.insert(p.end(), m.bytes.begin(), m.bytes.end());
      if (p.size() < m.size) continue;
      ASSERT_EQ(p.size(), 2 + inflated);
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[1], 9);
      EXPECT_EQ(p.back(), std::uint8_t(0x30 + m.channel));
      got[m.channel].push_back(p[2]);
      p.clear();
      ++whole;
    }
  }
  ASSERT_EQ(whole, kConnections * kFrames);
  for (std::uint32_t c = 0; c < kConnections; ++c) {
    ASSERT_EQ(got[c].size(), kFrames) << c;
    for (std::uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(got[c][i], i) << c;
  }
  EXPECT_EQ(queue.held_bytes(), 0u);
}

// ---------------------------------------------------------------- learning

TEST(FoxLearning, BootstrapListAdmitsServersBeforeThePageSeesIt) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  std::vector<bool> admitted_on_arrival;
  c.channel->on_binary([&](const Bytes&) {
    admitted_on_arrival.push_back(s->allowed("1.2.3.4").has_value());
    admitted_on_arrival.push_back(s->allowed("8.8.4.4").has_value());
  });
  Bytes list =
      cat({pb(2, "1.2.3.4"), pb(2, "10.0.0.1"), pb(2, "fox.example"), pb(2, "5.6.7.8:80")});
  // A 3005 frame from an unlisted bootstrap server teaches nothing.
  c.peer->write(cat({wire(3005, 0, pb(3, pb(1, "8.8.4.4"))), wire(1001, 2, deflated(list))}));
  ASSERT_TRUE(c.channel->wait_binaries(2));
  EXPECT_EQ(admitted_on_arrival, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(c.channel->binaries()[1], cat({{0x03, 0xE9}, list}));
  for (const char* refused : {"10.0.0.1", "5.6.7.8", "8.8.4.4"}) EXPECT_FALSE(s->allowed(refused));
  {
    auto dir = s->directory->lock();
    EXPECT_EQ(dir.guard->listed_servers.size(), 1u);
    EXPECT_EQ(dir.guard->known_servers.size(), 1u);
  }
  // Still admitted once the connection that taught it has closed.
  c.peer->close();
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_TRUE(s->allowed("1.2.3.4"));
}

TEST(FoxLearning, ListedServerHintsThroughTheReceiveLoop) {
  // The loop judges frames by the address the connection was admitted for,
  // not by the socket's peer; a socket pair stands in for a listed server.
  auto dir = std::make_shared<fw::Mutex<FoxDirectory>>();
  Bootstrap boot{ip("127.0.0.1"), ip("127.0.0.2")};
  dir->lock().guard->learn(boot, ip("127.0.0.1"), 1001, pb(2, "1.2.3.4"));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Bytes hints = pb(3, cat({pb(1, "2.2.2.2"), pb(7, "3.3.3.3")}));
  Bytes frames = cat({wire(3005, 0, hints), wire(1001, 0, pb(2, "4.4.4.4"))});
  ASSERT_EQ(::write(sv[1], frames.data(), frames.size()), ssize_t(frames.size()));
  ::close(sv[1]);
  auto ch = std::make_shared<TestChannel>();
  std::vector<bool> known_on_arrival;
  ch->on_binary([&](const Bytes&) {
    known_on_arrival.push_back(dir->lock().guard->known_servers.count(ip("3.3.3.3")) > 0);
  });
  EXPECT_EQ(text(read_frames(Stream(sv[0]), ip("1.2.3.4"), boot, ch, dir)), "ok");
  EXPECT_EQ(known_on_arrival, (std::vector<bool>{true, true}));
  auto d = dir->lock();
  EXPECT_EQ(d.guard->known_servers.size(), 3u);
  EXPECT_EQ(d.guard->listed_servers.size(), 1u);  // 4.4.4.4 came from a non-bootstrap server
}

// ---------------------------------------------------------------- poisoned locks

TEST(FoxPoison, ConnectionTable) {
  auto s = make_sockets();
  Server server;
  try {
    auto held = s->connections->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = connect(s, "127.0.0.1", server.port(), std::make_shared<TestChannel>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "poisoned lock: another task failed inside");
  EXPECT_EQ(s->next_id.load(), 1u);  // the id was consumed
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->at_eof());  // the socket was closed
  EXPECT_EQ(send(s, Bytes{}, "0", "1"), "poisoned lock: another task failed inside");
  EXPECT_EQ(close_id(s, 0), "ok");
}

TEST(FoxPoison, ConnectionTableWithAnOpenConnection) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  try {
    auto held = s->connections->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The close does nothing: the entry stays and the socket stays open.
  EXPECT_EQ(close_id(s, c.id), "ok");
  EXPECT_EQ(send(s, bytes_of("x"), "0", "1"), "poisoned lock: another task failed inside");
  c.peer->write(wire(4, 0, {}));
  EXPECT_TRUE(c.channel->wait_binaries(1));
  EXPECT_EQ(s->connections->lock().guard->count(c.id), 1u);
  // The server's end still gives one closed message.
  c.peer->close();
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
  EXPECT_EQ(s->connections->lock().guard->count(c.id), 1u);
  EXPECT_EQ(c.channel->count_closed(), 1);
}

TEST(FoxPoison, StreamLock) {
  auto s = make_sockets();
  Server server;
  Conn c = open(s, server);
  ASSERT_TRUE(c.peer);
  fox_socket::SharedStream stream = s->connections->lock().guard->at(c.id)->stream;
  try {
    auto held = stream->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(send(s, bytes_of("x"), "0", "1"), "socket poisoned");
  // The entry is gone but the socket was not shut down: the reader waits on.
  EXPECT_EQ(send(s, bytes_of("x"), "0", "1"), "not connected");
  c.peer->write(wire(4, 0, {}));
  EXPECT_TRUE(c.channel->wait_binaries(1));
  c.peer->close();
  EXPECT_EQ(c.channel->wait_closed(), kClosed);
}

// ---------------------------------------------------------------- memory

#if defined(__SANITIZE_ADDRESS__)
#define FOX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FOX_TEST_ASAN 1
#endif
#endif

#ifdef FOX_TEST_ASAN
extern "C" void __sanitizer_purge_allocator();
#endif

// The resident size of this process in KiB. AddressSanitizer's heap keeps
// freed blocks in quarantine; it is drained first, so that what stays
// resident is what was never given back.
long resident_kib() {
#ifdef FOX_TEST_ASAN
  __sanitizer_purge_allocator();
#endif
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// Connections whose compressed frames inflate past the limit, a few at a time
// with each receive loop on its own thread, leave no memory behind: the
// buffers that each frame filled go back to the system when it is refused.
TEST(FoxMemory, OversizedFramesGiveTheirBuffersBack) {
  const Bytes small(3000, 'q');
  const Bytes stream =
      cat({wire(1, 2, deflated(small)), wire(5, 2, deflated(Bytes(kMaxInflated + 1, 0)))});
  const Bootstrap boot{ip("127.0.0.1"), ip("127.0.0.2")};
  auto dir = std::make_shared<fw::Mutex<FoxDirectory>>();
  auto round = [&](int at_once) {
    std::vector<std::shared_ptr<TestChannel>> channels;
    std::vector<std::string> ends(static_cast<std::size_t>(at_once));
    std::vector<std::thread> readers;
    for (int i = 0; i < at_once; ++i) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      ASSERT_EQ(::write(sv[1], stream.data(), stream.size()), ssize_t(stream.size()));
      ::close(sv[1]);
      auto ch = channels.emplace_back(std::make_shared<TestChannel>());
      readers.emplace_back([&, fd = sv[0], ch, i] {
        ends[std::size_t(i)] = text(read_frames(Stream(fd), ip("1.2.3.4"), boot, ch, dir));
      });
    }
    for (auto& r : readers) r.join();
    for (int i = 0; i < at_once; ++i) {
      EXPECT_EQ(ends[std::size_t(i)], "inflated body exceeds 67108864 bytes");
      EXPECT_EQ(channels[std::size_t(i)]->binaries(), std::vector<Bytes>{cat({{0, 1}, small})});
    }
  };
  round(1);  // what the first connection sets up once
  const long start = resident_kib();
  const int rounds = 8, at_once = 4;
  for (int i = 0; i < rounds; ++i) round(at_once);
  const long grown = resident_kib() - start;
  // Each refused frame filled 64 MiB; all of them together may leave less than
  // a fourth of one.
  EXPECT_LT(grown, 16 * 1024) << rounds * at_once << " oversized frames left " << grown
                              << " KiB resident";
}

}  // namespace
