// Fox frames per second through the writer and through the receive loop. The
// writer and the plain receive loop are measured beside a plain loopback socket
// copy of the same bytes, the compressed receive loop beside a bare zlib inflate
// of the same frames in memory (no socket at all).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/fox_socket.hpp"

using namespace velmora;
using namespace velmora::fox_socket;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Frames in one receive iteration; items processed count iterations × 2000.
constexpr int kFramesPerBatch = 2000;

// A loopback listener; each pair() is one connected (client, server) pair.
class Loopback {
 public:
  // addr_ starts zeroed, so the bind is to port 0 and the kernel picks a free port. getsockname
  // reads the chosen port back for pair() to connect to.
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr_.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~Loopback() { ::close(listener_); }
  // The connect completes against the listen backlog before accept is called, so both calls run on
  // one thread. Only the client gets TCP_NODELAY, so its small writes go out at once instead of
  // being held back by Nagle's algorithm.
  std::pair<int, int> pair() {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return {c, s};
  }

 private:
  int listener_;
  sockaddr_in addr_{};
};

// One listener for the whole program, made on first use.
Loopback& loopback() {
  static Loopback lb;
  return lb;
}

// Example for n = 64: the pieces for sizes 0, 24 and 49 are 24, 25 and 25 characters, 74 in all,
// cut to the first 64.
Bytes body_of(std::size_t n) {
  // Text-like content, so that it compresses as real payloads do.
  std::string text;
  while (text.size() < n)
    text += "{\"move\":\"Q16\",\"time\":" + std::to_string(text.size()) + "},";
  return Bytes(text.begin(), text.begin() + std::ptrdiff_t(n));
}

// Frame layout: big-endian length, big-endian command, the byte 2, the zlib body, then a
// big-endian Adler-32. The length counts everything after itself, so a 30-byte body gives length
// 37 and a frame of 39 bytes.
Bytes compressed_frame(std::uint16_t command, const Bytes& plain) {
  uLongf n = compressBound(uLong(plain.size()));
  Bytes z(n);
  compress2(z.data(), &n, plain.data(), uLong(plain.size()), 6);
  z.resize(n);
  std::size_t length = z.size() + 7;
  Bytes f = {std::uint8_t(length >> 8), std::uint8_t(length), std::uint8_t(command >> 8),
             std::uint8_t(command), 2};
  f.insert(f.end(), z.begin(), z.end());
  // The Adler-32 starts at 1 and covers the command, the byte 2 and the body, but not the length.
  std::uint32_t sum = std::uint32_t(adler32(1, f.data() + 2, uInt(f.size() - 2)));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(std::uint8_t(sum >> shift));
  return f;
}

// Reads and drops everything until the stream ends.
void drain(int fd) {
  std::vector<char> buf(1 << 16);
  // Stops on end of stream (0) or on an error (-1).
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
}

// ---- writer

void BM_SocketWrite(benchmark::State& st) {
  // The raw write of a frame encoded once, the floor for the writer benchmarks.
  auto [c, s] = loopback().pair();
  std::thread sink(drain, s);
  Bytes frame = encode_frame(1001, body_of(std::size_t(st.range(0))));
  for (auto _ : st) {
    for (std::size_t off = 0; off < frame.size();) {
      // send may write only part of the frame, so the loop resumes at off. MSG_NOSIGNAL turns a
      // closed peer into an error return instead of SIGPIPE.
      ssize_t n = ::send(c, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        st.SkipWithError("write failed");
        break;
      }
      off += std::size_t(n);
    }
  }
  ::shutdown(c, SHUT_WR);
  // The shutdown before it ends the stream so drain's read returns 0; without it this join would
  // wait forever.
  sink.join();
  ::close(c);
  ::close(s);
  st.SetItemsProcessed(std::int64_t(st.iterations()));
}

// Each iteration encodes and writes one frame through send_frame, under the stream's mutex.
void BM_SendFrame(benchmark::State& st) {
  auto [c, s] = loopback().pair();
  std::thread sink(drain, s);
  fw::Mutex<Stream> stream{Stream(c)};
  Bytes body = body_of(std::size_t(st.range(0)));
  for (auto _ : st) {
    if (!send_frame(stream, 1001, body)) {
      st.SkipWithError("send_frame failed");
      break;
    }
  }
  // Shutting down both directions ends the stream the sink drains, which the join below waits on.
  stream.lock().guard->shutdown_both();
  sink.join();
  ::close(s);
  st.SetItemsProcessed(std::int64_t(st.iterations()));
}

// The page's send path: each frame joins the connection's queue and is written
// without blocking; the iteration ends when its write is answered.
void BM_QueuedSend(benchmark::State& st) {
  auto [c, s] = loopback().pair();
  std::thread sink(drain, s);
  // The connection is registered as id 0, the id later passed to write_frame_later and close.
  auto conn = std::make_shared<Connection>(std::make_shared<fw::Mutex<Stream>>(Stream(c)), nullptr);
  auto table = std::make_shared<fw::Mutex<Connections>>();
  table->lock().guard->emplace(0, conn);
  Bytes body = body_of(std::size_t(st.range(0)));
  for (auto _ : st) {
    std::atomic<bool> answered{false};
    bool ok = false;
    // The callback may run on another thread. Its release store publishes ok to the acquire load
    // below.
    write_frame_later(conn, table, 0, 1001, body, [&](fw::Status written) {
      ok = bool(written);
      answered.store(true, std::memory_order_release);
    });
    while (!answered.load(std::memory_order_acquire)) std::this_thread::yield();
    if (!ok) {
      st.SkipWithError("the queued send failed");
      break;
    }
  }
  // Closing id 0 ends the stream, so drain returns.
  close(table, 0);
  sink.join();
  ::close(s);
  st.SetItemsProcessed(std::int64_t(st.iterations()));
}

// ---- receive loop: one batch of frames per iteration, over a fresh connection

struct CountingChannel : fw::Channel {
  std::uint32_t id() const override { return 0; }
  fw::Status send_json(const nlohmann::json&) override { return {}; }
  fw::Status send_binary(Bytes b) override {
    frames += 1;
    benchmark::DoNotOptimize(b.data());
    return {};
  }
  std::int64_t frames = 0;
};

Bytes batch(bool compressed, std::size_t body) {
  Bytes one =
      compressed ? compressed_frame(1001, body_of(body)) : encode_frame(1001, body_of(body));
  Bytes all;
  // The same frame 2000 times, so the batch is 2000 × the frame size in bytes.
  for (int i = 0; i < kFramesPerBatch; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// The server writes the batch and ends the stream; `consume` reads it on the client.
template <class Consume>
void run_batches(benchmark::State& st, const Bytes& bytes, Consume consume) {
  for (auto _ : st) {
    // A fresh connection per iteration, so connecting and accepting fall inside the timed span.
    auto [c, s] = loopback().pair();
    std::thread writer([s = s, &bytes] {
      for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
      }
      ::shutdown(s, SHUT_WR);
    });
    // consume runs on this thread while the writer sends, reading c until the server's shutdown
    // ends the stream.
    if (!consume(c)) st.SkipWithError("receive failed");
    writer.join();
    ::close(s);
  }
  st.SetItemsProcessed(std::int64_t(st.iterations()) * kFramesPerBatch);
  // Bytes count every byte of the batch, headers and checksums included.
  st.SetBytesProcessed(std::int64_t(st.iterations() * bytes.size()));
}

void socket_read(benchmark::State& st, bool compressed) {
  Bytes bytes = batch(compressed, std::size_t(st.range(0)));
  run_batches(st, bytes, [&](int c) {
    std::vector<char> buf(1 << 16);
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(c, buf.data(), buf.size())) > 0) total += std::size_t(n);
    ::close(c);
    // Succeeds only if every byte of the batch arrived.
    return total == bytes.size();
  });
}

void receive_loop(benchmark::State& st, bool compressed) {
  Bytes bytes = batch(compressed, std::size_t(st.range(0)));
  // One directory serves all iterations, while the channel is fresh for each connection.
  auto directory = std::make_shared<fw::Mutex<FoxDirectory>>();
  Bootstrap boot{*parse_ipv4("127.0.0.1"), *parse_ipv4("127.0.0.2")};
  run_batches(st, bytes, [&](int c) {
    auto ch = std::make_shared<CountingChannel>();
    bool ok = bool(read_frames(Stream(c), *parse_ipv4("127.0.0.1"), boot, ch, directory));
    // A pass needs read_frames to succeed and exactly 2000 frames to reach the channel.
    return ok && ch->frames == kFramesPerBatch;
  });
}

// The bodies of a batch of compressed frames inflated from memory by one reset
// zlib stream into one buffer of the inflated size.
void BM_ZlibInflateCompressed(benchmark::State& st) {
  const std::size_t plain = std::size_t(st.range(0));
  Bytes bytes = batch(true, plain);
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // offset, size
  // Walks the batch by the frame layout: the body starts at off + 5 and is length − 7 bytes long,
  // and the next frame starts at off + length + 2. For length 37 the body is 30 bytes and the next
  // frame is 39 bytes on.
  for (std::size_t off = 0; off < bytes.size();) {
    std::size_t length = std::size_t(bytes[off]) << 8 | bytes[off + 1];
    bodies.emplace_back(off + 5, length - 7);
    off += length + 2;
  }
  // One output buffer of the plain size. inflate must end the stream and fill the buffer exactly,
  // so a body that inflates to any other size fails.
  Bytes out(plain);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) st.SkipWithError("inflateInit failed");
  for (auto _ : st) {
    for (auto [offset, size] : bodies) {
      // Resetting reuses the stream's state instead of an init and an end per frame.
      inflateReset(&zs);
      zs.next_in = bytes.data() + offset;
      zs.avail_in = uInt(size);
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.avail_out != 0) {
        st.SkipWithError("inflate failed");
        break;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  inflateEnd(&zs);
  st.SetItemsProcessed(std::int64_t(st.iterations()) * kFramesPerBatch);
  st.SetBytesProcessed(std::int64_t(st.iterations() * bytes.size()));
}

void BM_SocketReadPlain(benchmark::State& st) { socket_read(st, false); }
void BM_ReceivePlain(benchmark::State& st) { receive_loop(st, false); }
void BM_ReceiveCompressed(benchmark::State& st) { receive_loop(st, true); }

}  // namespace

// Real time, since the work spans the sink thread and the kernel.
BENCHMARK(BM_SocketWrite)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SendFrame)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_QueuedSend)->Arg(64)->Arg(4096)->UseRealTime();
// Reader and writer threads land on cores as the scheduler likes: the fastest
// of five runs of each side counts.
BENCHMARK(BM_SocketReadPlain)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ReceivePlain)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ZlibInflateCompressed)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ReceiveCompressed)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(5);

#include "bench_main.hpp"

// Pairs each size with the same size of its floor. Matching is by prefix, because the reported
// names carry suffixes such as /real_time after these; the baseline names are likewise found by
// prefix.
VELMORA_BASELINE("BM_SendFrame/64", "BM_SocketWrite/64");
VELMORA_BASELINE("BM_SendFrame/4096", "BM_SocketWrite/4096");
VELMORA_BASELINE("BM_QueuedSend/64", "BM_SocketWrite/64");
VELMORA_BASELINE("BM_QueuedSend/4096", "BM_SocketWrite/4096");
VELMORA_BASELINE("BM_ReceivePlain/64", "BM_SocketReadPlain/64");
VELMORA_BASELINE("BM_ReceivePlain/4096", "BM_SocketReadPlain/4096");
VELMORA_BASELINE("BM_ReceiveCompressed/64", "BM_ZlibInflateCompressed/64");
VELMORA_BASELINE("BM_ReceiveCompressed/4096", "BM_ZlibInflateCompressed/4096");
VELMORA_NOTE("BM_ReceivePlain/4096: goal at most 1.1x the plain socket read of the same bytes");
VELMORA_NOTE(
    "BM_ReceiveCompressed: goal at most 1.0x a bare zlib inflate of the same frames in memory, "
    "socket reads and checksums included, while accepting exactly the bodies zlib accepts");
