// Sequences of binary inference requests through `native_inference::reply`,
// on a service holding three small nets (float32 with and without a meta input,
// one without "moremiscvalue") and on one holding none, both on one real ONNX
// Runtime. Every reply has a status of at most 2; an error reply carries valid
// UTF-8; an ok reply has the form its operation gives.
//
// Input: one byte that picks the service, then requests, each a big-endian u16
// length and that many bytes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "fuzz/support.hpp"
#include "src/native_inference.hpp"

#ifndef VELMORA_INFERENCE_FIXTURES
#error "VELMORA_INFERENCE_FIXTURES must name the generated inference fixtures"
#endif

using namespace velmora;
using velmora::fuzz::require;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Once the cache holds more sessions than this, reset drops all of them; below it, sessions of
// held nets stay loaded from one input to the next.
constexpr std::size_t kMaxSessions = 48;

// A missing or unreadable fixture gives an empty byte vector, which stops the run here. The bytes
// are shared, so every reset puts the same buffer back into the state.
std::shared_ptr<const Bytes> fixture(const char* file) {
  std::ifstream in(fs::path(VELMORA_INFERENCE_FIXTURES) / file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  require(!bytes.empty(), "the fixture nets are built", file);
  return std::make_shared<const Bytes>(std::move(bytes));
}

// The nets map is the baseline that reset restores. The state lives behind a shared mutex so that
// reply can be given the same object on every call.
struct Service {
  fs::path dir;
  std::map<std::string, std::shared_ptr<const Bytes>> nets;
  std::shared_ptr<fw::Mutex<State>> state;

  // All paths live under the service's own folder, so the held and empty services never see each
  // other's files.
  Service(const fs::path& folder, const NativeRuntime& runtime,
          std::map<std::string, std::shared_ptr<const Bytes>> held)
      : dir(folder), nets(std::move(held)) {
    State s;
    s.runtime_dir = dir / "runtime";
    s.compiled_dir = dir / "compiled-nets";
    s.nets_dir = dir / "nets";
    s.recent = RecentSessions::load(dir / "recent-sessions.json");
    s.runtime = runtime;
    state = std::make_shared<fw::Mutex<State>>(std::move(s));
  }

  // Back to the nets it holds; sessions of those nets stay cached, up to a bound.
  void reset() {
    // Everything runs under one lock so that the state is rebuilt as a whole: uploads and the
    // recent list are emptied, and loaded nets are set back to exactly the held ones.
    auto locked = state->lock();
    State& s = *locked.guard;
    s.uploads.clear();
    s.recent.entries.clear();
    s.loaded_nets.clear();
    for (const auto& [name, model] : nets) s.loaded_nets.emplace(name, model);
    // A cached session stays only if its key names a held net. For the empty service this drops
    // every session.
    std::erase_if(s.sessions, [&](const auto& entry) { return !nets.count(entry.first.name); });
    if (s.sessions.size() > kMaxSessions) s.sessions.clear();
    std::error_code ignored;
    // Written net files are removed so that files from an earlier input cannot change the next
    // one. A failure to remove them is ignored.
    fs::remove_all(s.nets_dir, ignored);
  }
};

// This is built once, because it is a static in the entry point. The runtime is emplaced first
// since both services copy it.
struct World {
  std::optional<NativeRuntime> runtime;
  std::optional<Service> held, empty;

  World() {
    auto loaded = NativeRuntime::load(fuzz::scratch_dir() / "runtime", std::nullopt);
    require(loaded.ok(), "ONNX Runtime loads", loaded.ok() ? "" : loaded.error().alternate());
    runtime.emplace(std::move(*loaded));
    held.emplace(fuzz::scratch_dir() / "held", *runtime,
                 std::map<std::string, std::shared_ptr<const Bytes>>{
                     {"f", fixture("tiny-f32.onnx")},
                     {"m", fixture("tiny-meta-f32.onnx")},
                     {"n", fixture("tiny-nomore-f32.onnx")}});
    empty.emplace(fuzz::scratch_dir() / "empty", *runtime,
                  std::map<std::string, std::shared_ptr<const Bytes>>{});
  }
};

// Reads little-endian: bytes 02 00 00 00 give 2. The top byte is widened before its shift of 24.
// The caller must ensure at + 4 <= b.size().
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void check_info(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  require(!doc.is_discarded() && doc.is_object(), "the info of a net is a JSON object",
          std::string(text));
  // Exactly two members are allowed, so any extra key in the info fails here.
  require(doc.size() == 2 && doc.contains("hasMetaInput") && doc["hasMetaInput"].is_boolean(),
          "the info names whether the net has a meta input", std::string(text));
  require(doc.contains("metadata") && doc["metadata"].is_object(), "the info holds the metadata",
          std::string(text));
  for (const auto& [key, value] : doc["metadata"].items())
    require(value.is_string(), "metadata values are strings", key);
}

// A request header is 6 + request[1] bytes. Its last two bytes hold the board size, little-endian,
// and the payload starts with a little-endian row count.
void check_reply(std::span<const std::uint8_t> request, const Bytes& reply) {
  require(reply.size() >= 4, "every reply starts with a status word");
  const std::uint32_t status = u32_at(reply, 0);
  require(status <= 2, "the status is ok, send-net or error", std::to_string(status));
  const std::string_view body = fuzz::text(std::span(reply).subspan(4));
  if (status == 2) {
    require(!body.empty(), "an error reply says why");
    require(fuzz::valid_utf8(body), "an error text is valid UTF-8", std::string(body));
    return;
  }
  // The request was whole enough to be performed.
  require(request.size() >= 2 && request.size() >= 6 + std::size_t(request[1]),
          "only a whole header is performed");
  const std::uint8_t op = request[0];
  if (status == 1) {
    require(op == 1 && body.empty(), "only an open asks for the net, with the status alone");
    return;
  }
  const auto payload = request.subspan(6 + request[1]);
  switch (op) {
    case 1:  // open
    case 2:  // commit
      check_info(body);
      break;
    case 3: {  // evaluate
      require(reply.size() >= 16, "an evaluation reply holds the three widths");
      const std::uint64_t rows = payload[0] | payload[1] << 8;
      const std::uint64_t board = request[4 + request[1]] | request[5 + request[1]] << 8;
      const std::uint64_t area = board * board;
      const std::uint64_t c = u32_at(reply, 4), m = u32_at(reply, 8), k = u32_at(reply, 12);
      require(c >= 1 && m >= 1, "a net has policy channels and misc values");
      // Each row carries c policy planes of area + 1 values, three more values, m and k values,
      // and one plane of area values, at two bytes each. Example: board 9 gives area 81; with c=2,
      // m=5, k=0 and one row, that is 164 + 89 = 253 values, so 16 + 506 = 522 bytes.
      const std::uint64_t values = rows * (c * (area + 1) + 3 + m + k + area);
      require(reply.size() == 16 + 2 * values, "the reply holds every row's outputs",
              fmt::format("{} bytes for {} rows, c={} m={} k={} board={}", reply.size(), rows, c, m,
                          k, board));
      break;
    }
    case 4:  // close
    case 5:  // upload
      require(body.empty(), "close and upload answer with the status alone");
      break;
    default:
      fuzz::fail("an unknown operation is an error", std::to_string(op));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  fuzz::Input in(data, size);
  // Only the low bit of the first byte counts. An empty input reads 0 and picks the held service.
  Service& service = in.u8() & 1 ? *world.empty : *world.held;
  // Reset comes before the requests so that no state carries over from a previous input.
  service.reset();
  while (!in.empty()) {
    // Each request is a big-endian u16 length and that many bytes. A short tail gives a shorter
    // piece, and an empty one once the input is used up.
    auto request = in.piece(65535);
    check_reply(request, native_inference::reply(*service.state, request));
  }
  // The closing checks look at the state that the whole sequence left behind, not at any single
  // reply.
  auto locked = service.state->lock();
  require(!locked.poisoned, "no request poisons the service lock");
  require(locked.guard->recent.entries.size() <= RecentSessions::kKeep,
          "at most three sessions are remembered");
  for (const auto& [name, upload] : locked.guard->uploads)
    require(upload.size() <= native_inference::kMaxUpload, "an upload stays within its bound");
  return 0;
}
