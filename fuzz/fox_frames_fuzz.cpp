// The Fox receive loop over a socket pair, and the server-directory walker.
//
// The input describes up to three connections, each a run of frames (plain,
// compressed by the harness, raw zlib bodies, other flags, or loose bytes) from
// a server that the input picks. Every connection goes through the real
// `read_frames` with a small inflate limit; a model of the loop written from
// the frame format (its own Adler-32, its own walker and address filter) says
// which messages the page must get, how the loop must end and what the
// directory must learn. zlib is the model's judge of every compressed body: a
// body passes exactly when zlib inflates it, with zlib's output, and fails with
// the text of zlib's outcome. The walker and `named_servers` are also compared
// with the model on the raw input.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "fuzz/support.hpp"
#include "src/fox_socket.hpp"

using namespace velmora;
using namespace velmora::fox_socket;
using velmora::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kLimit = 4096;
constexpr std::size_t kMaxConnections = 3;

// ---- the model ----------------------------------------------------------------

std::uint32_t adler32_of(std::span<const std::uint8_t> bytes) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

bool varint(std::span<const std::uint8_t>& rest, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10 && i < rest.size(); ++i) {
    v |= std::uint64_t(rest[i] & 0x7F) << (7 * i);
    if (!(rest[i] & 0x80)) {
      rest = rest.subspan(i + 1);
      out = v;
      return true;
    }
  }
  return false;
}

// The wire-type-2 fields at the top level of a message, up to the first flaw.
std::vector<Field> model_fields(std::span<const std::uint8_t> rest) {
  std::vector<Field> out;
  while (!rest.empty()) {
    std::uint64_t key = 0, v = 0;
    if (!varint(rest, key)) break;
    const unsigned type = key & 7;
    if (type == 0) {
      if (!varint(rest, v)) break;
    } else if (type == 1 || type == 5) {
      const std::size_t n = type == 1 ? 8 : 4;
      if (rest.size() < n) break;
      rest = rest.subspan(n);
    } else if (type == 2) {
      if (!varint(rest, v) || v > rest.size()) break;
      out.push_back(Field{key >> 3, rest.first(std::size_t(v))});
      rest = rest.subspan(std::size_t(v));
    } else {
      break;
    }
  }
  return out;
}

std::optional<Ipv4Addr> model_ipv4(std::span<const std::uint8_t> s) {
  Ipv4Addr a;
  std::size_t i = 0;
  for (int g = 0; g < 4; ++g) {
    if (g > 0 && (i >= s.size() || s[i++] != '.')) return std::nullopt;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || (i - start > 1 && s[start] == '0') || v > 255) return std::nullopt;
    a.octets[g] = std::uint8_t(v);
  }
  if (i != s.size()) return std::nullopt;
  return a;
}

// The ranges of the public-address filter, as prefix and mask length.
bool model_public(Ipv4Addr a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kRefused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const auto& r : kRefused)
    if ((a.bits() >> (32 - r.bits)) == (r.base >> (32 - r.bits))) return false;
  return true;
}

std::vector<Ipv4Addr> model_named(std::span<const std::uint8_t> payload, std::uint16_t command) {
  std::vector<Ipv4Addr> out;
  auto keep = [&](std::span<const std::uint8_t> candidate) {
    auto a = model_ipv4(candidate);
    if (a && model_public(*a)) out.push_back(*a);
  };
  for (const Field& f : model_fields(payload)) {
    if (command == kServerList && f.number == 2) keep(f.value);
    if (command == kServerHints && f.number == 3)
      for (const Field& g : model_fields(f.value)) keep(g.value);
  }
  return out;
}

struct ModelDirectory {
  std::set<std::uint32_t> listed, known;

  void learn(const Bootstrap& boot, Ipv4Addr server, std::uint16_t command,
             std::span<const std::uint8_t> payload) {
    if (command == kServerList && boot.contains(server)) {
      for (auto a : model_named(payload, command)) listed.insert(a.bits()), known.insert(a.bits());
    } else if (command == kServerHints && listed.count(server.bits())) {
      for (auto a : model_named(payload, command)) known.insert(a.bits());
    }
  }
};

// One zlib stream up to its end, as zlib alone has it (inflateInit, the
// default window); the error texts of the receive loop.
std::optional<std::string> model_inflate(std::span<const std::uint8_t> body, Bytes& out) {
  z_stream zs{};
  require(inflateInit(&zs) == Z_OK, "zlib initialises");
  Bytes buf(kLimit + 1);
  zs.next_in = const_cast<Bytef*>(body.data());
  zs.avail_in = uInt(body.size());
  zs.next_out = buf.data();
  zs.avail_out = uInt(buf.size());
  int ret;
  do {
    ret = inflate(&zs, Z_NO_FLUSH);
  } while (ret == Z_OK && zs.avail_in > 0 && zs.avail_out > 0);
  const std::size_t produced = buf.size() - zs.avail_out;
  inflateEnd(&zs);
  require(ret != Z_MEM_ERROR, "zlib has memory");
  if (produced > kLimit) return fmt::format("inflated body exceeds {} bytes", kLimit);
  if (ret == Z_STREAM_END) {
    out.insert(out.end(), buf.begin(), buf.begin() + produced);
    return std::nullopt;
  }
  if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR)
    return "corrupt deflate stream";
  return "incomplete deflate stream";
}

struct ModelRun {
  std::vector<Bytes> messages;
  std::string end;  // empty for success
};

// The receive loop over the whole byte stream of one connection.
ModelRun model_loop(std::span<const std::uint8_t> rest, const Bootstrap& boot, Ipv4Addr server,
                    std::size_t refuse_at, ModelDirectory& dir) {
  ModelRun run;
  for (;;) {
    if (rest.size() < 2) return run;
    const std::size_t length = std::size_t(rest[0]) << 8 | rest[1];
    rest = rest.subspan(2);
    if (rest.size() < length) {
      run.end = "failed to fill whole buffer";
      return run;
    }
    auto frame = rest.first(length);
    rest = rest.subspan(length);
    if (length < 7) {
      run.end = fmt::format("frame too short ({} bytes)", length);
      return run;
    }
    auto sum = frame.last(4);
    if (adler32_of(frame.first(length - 4)) !=
        (std::uint32_t(sum[0]) << 24 | std::uint32_t(sum[1]) << 16 | std::uint32_t(sum[2]) << 8 |
         sum[3])) {
      run.end = "frame checksum mismatch";
      return run;
    }
    const std::uint16_t command = std::uint16_t(frame[0] << 8 | frame[1]);
    const auto body = frame.subspan(3, length - 7);
    Bytes message{frame[0], frame[1]};
    if (frame[2] == 0) {
      message.insert(message.end(), body.begin(), body.end());
    } else if (frame[2] == 2) {
      if (auto failed = model_inflate(body, message)) {
        run.end = *failed;
        return run;
      }
    } else {
      run.end = fmt::format("unknown frame flags {} on command {}", frame[2], command);
      return run;
    }
    dir.learn(boot, server, command, std::span(message).subspan(2));
    if (run.messages.size() == refuse_at) {
      run.end = "page gone";
      return run;
    }
    run.messages.push_back(std::move(message));
  }
}

// ---- the real loop --------------------------------------------------------------

class RecordingChannel final : public fw::Channel {
 public:
  explicit RecordingChannel(std::size_t refuse_at) : refuse_at_(refuse_at) {}
  std::uint32_t id() const override { return 7; }
  fw::Status send_json(const nlohmann::json&) override {
    fuzz::fail("the receive loop sends only binary messages");
  }
  fw::Status send_binary(std::vector<std::uint8_t> bytes) override {
    if (messages.size() == refuse_at_) return fw::Error("page gone");
    messages.push_back(std::move(bytes));
    return {};
  }
  std::vector<Bytes> messages;

 private:
  std::size_t refuse_at_;
};

void put_frame(Bytes& out, std::uint16_t command, std::uint8_t flags,
               std::span<const std::uint8_t> body) {
  body = body.first(std::min<std::size_t>(body.size(), kMaxBody));
  const std::size_t start = out.size();
  const std::size_t length = body.size() + 7;
  out.insert(out.end(), {std::uint8_t(length >> 8), std::uint8_t(length),
                         std::uint8_t(command >> 8), std::uint8_t(command), flags});
  out.insert(out.end(), body.begin(), body.end());
  const std::uint32_t sum = adler32_of(std::span(out).subspan(start + 2));
  out.insert(out.end(), {std::uint8_t(sum >> 24), std::uint8_t(sum >> 16), std::uint8_t(sum >> 8),
                         std::uint8_t(sum)});
}

Bytes deflated(std::span<const std::uint8_t> body, int level) {
  uLongf size = compressBound(uLong(body.size()));
  Bytes out(size);
  require(compress2(out.data(), &size, body.data(), uLong(body.size()), level) == Z_OK,
          "zlib compresses");
  out.resize(size);
  return out;
}

// Writes the stream into one end of a socket pair, runs the loop on the other.
std::pair<fw::Status, std::vector<Bytes>> real_loop(const Bytes& stream, const Bootstrap& boot,
                                                    Ipv4Addr server, std::size_t refuse_at,
                                                    const SharedDirectory& dir) {
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  // What fits in the socket's buffer goes in at once; a writer thread sends the rest.
  std::size_t at = 0;
  while (at < stream.size()) {
    ssize_t n = ::send(sv[1], stream.data() + at, stream.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    at += std::size_t(n);
  }
  std::thread writer;
  if (at == stream.size()) {
    ::close(sv[1]);
  } else {
    writer = std::thread([fd = sv[1], at, &stream]() mutable {
      while (at < stream.size()) {
        ssize_t n = ::send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the loop has ended and closed its end
        at += std::size_t(n);
      }
      ::close(fd);
    });
  }
  auto channel = std::make_shared<RecordingChannel>(refuse_at);
  fw::Status st = read_frames(Stream(sv[0]), server, boot, channel, dir, kLimit);
  if (writer.joinable()) writer.join();
  return {std::move(st), std::move(channel->messages)};
}

Ipv4Addr addr(std::uint32_t bits) {
  return Ipv4Addr{{std::uint8_t(bits >> 24), std::uint8_t(bits >> 16), std::uint8_t(bits >> 8),
                   std::uint8_t(bits)}};
}

std::set<std::uint32_t> bits_of(const std::unordered_set<Ipv4Addr, Ipv4Hash>& set) {
  std::set<std::uint32_t> out;
  for (auto a : set) out.insert(a.bits());
  return out;
}

void check_walker(std::span<const std::uint8_t> raw) {
  auto expected = model_fields(raw);
  std::size_t i = 0;
  for (auto walk = length_delimited(raw); auto f = walk.next(); ++i) {
    require(i < expected.size(), "the walker yields no field the format does not hold");
    require(f->number == expected[i].number && f->value.data() == expected[i].value.data() &&
                f->value.size() == expected[i].value.size(),
            "the walker yields the format's fields in order");
  }
  require(i == expected.size(), "the walker yields every field before the first flaw");
  for (std::uint16_t command : {kServerList, kServerHints}) {
    auto named = named_servers(raw, command);
    auto model = model_named(raw, command);
    require(named == model, "named_servers gives the public addresses the payload names");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_walker({data, size});

  const Bootstrap boot{addr(0x0B000001), addr(0x0B000002)};  // 11.0.0.1, 11.0.0.2
  auto dir = std::make_shared<fw::Mutex<FoxDirectory>>();
  ModelDirectory model_dir;

  fuzz::Input in(data, size);
  Ipv4Addr server = boot.first;
  for (std::size_t connection = 0; connection < kMaxConnections && !in.empty(); ++connection) {
    // The page refuses from this message on (never when the high bit is clear).
    const std::uint8_t refusal = in.u8();
    const std::size_t refuse_at = refusal & 0x80 ? refusal & 0x7F : SIZE_MAX;
    Bytes stream;
    bool next = false;
    while (!in.empty() && !next) {
      const std::uint8_t tag = in.u8();
      switch (tag % 6) {
        case 0: {  // a plain frame
          std::uint16_t command = in.u16();
          put_frame(stream, command, 0, in.piece(kMaxBody));
          break;
        }
        case 1: {  // a frame the harness compresses
          std::uint16_t command = in.u16();
          put_frame(stream, command, 2, deflated(in.piece(3 * kLimit), (tag >> 3) % 10));
          break;
        }
        case 2: {  // a frame whose body is taken as a zlib stream as it is
          std::uint16_t command = in.u16();
          put_frame(stream, command, 2, in.piece(kMaxBody));
          break;
        }
        case 3: {  // a frame with any flags
          std::uint16_t command = in.u16();
          std::uint8_t flags = in.u8();
          put_frame(stream, command, flags, in.piece(kMaxBody));
          break;
        }
        case 4: {  // loose bytes
          auto raw = in.piece(kMaxBody + 9);
          stream.insert(stream.end(), raw.begin(), raw.end());
          break;
        }
        default:
          next = true;
      }
    }

    ModelRun expected = model_loop(stream, boot, server, refuse_at, model_dir);
    auto [status, messages] = real_loop(stream, boot, server, refuse_at, dir);
    const std::string end = status ? "" : status.error().message();
    require(end == expected.end, "the loop ends as the frame format says",
            fmt::format("got \"{}\", expected \"{}\"", end, expected.end));
    require(messages == expected.messages, "the page gets the frames' commands and payloads");

    std::set<std::uint32_t> listed, known;
    {
      auto [learned, poisoned] = dir->lock();
      require(!poisoned, "the directory lock is not poisoned");
      listed = bits_of(learned->listed_servers);
      known = bits_of(learned->known_servers);
    }
    require(listed == model_dir.listed && known == model_dir.known,
            "the directory learns what the frames name");
    for (auto a : known) require(model_public(addr(a)), "every learned address is public");
    for (auto a : listed) require(known.count(a), "every listed server is known");

    // The next connection's server: a bootstrap server, a listed one, a known
    // one that is not listed, or any address.
    const std::uint8_t pick = in.u8();
    std::vector<std::uint32_t> pool;
    if (pick % 4 == 0) pool = {boot.first.bits(), boot.second.bits()};
    if (pick % 4 == 1) pool.assign(listed.begin(), listed.end());
    if (pick % 4 == 2)
      for (auto a : known)
        if (!listed.count(a)) pool.push_back(a);
    if (pool.empty()) {
      auto raw = in.bytes(4);
      std::uint32_t bits = 0;
      for (auto b : raw) bits = bits << 8 | b;
      server = addr(bits);
    } else {
      server = addr(pool[(pick >> 2) % pool.size()]);
    }
  }
  return 0;
}
