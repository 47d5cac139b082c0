// The inference service against real ONNX Runtime sessions of small fixture
// networks, in temporary cache folders. One runtime serves the whole program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <optional>

#include "framework/codec/base64.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"
#include "native_inference_support.hpp"
#include "src/native_inference.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// The runtime is loaded once for the whole program and reused by every service state; a load
// failure is reported and then aborts, since the tests below show only one environment may exist
// per process.
const NativeRuntime& shared_runtime() {
  static std::optional<NativeRuntime> runtime = [] {
    auto loaded = NativeRuntime::load("runtime", std::nullopt);
    if (!loaded) ADD_FAILURE() << "runtime: " << loaded.error().alternate();
    return loaded ? std::optional<NativeRuntime>(std::move(*loaded)) : std::nullopt;
  }();
  if (!runtime) std::abort();
  return *runtime;
}

// One service state in its own cache folder.
struct Service {
  // Declared before state, so the folder outlives the state during destruction.
  TempDir dir;
  std::shared_ptr<fw::Mutex<State>> state;

  // Mirrors the paths start derives but runs no warm-up; with_runtime false leaves runtime empty,
  // so the first build must try to create its own.
  explicit Service(bool with_runtime = true) {
    State s;
    s.runtime_dir = dir.path() / "runtime";
    s.compiled_dir = dir.path() / "compiled-nets";
    s.nets_dir = dir.path() / "nets";
    s.recent = RecentSessions::load(dir.path() / "recent-sessions.json");
    if (with_runtime) s.runtime = shared_runtime();
    state = std::make_shared<fw::Mutex<State>>(std::move(s));
  }
  // Runs the reply on the calling thread, which takes the state lock itself.
  Bytes call(const Bytes& req) { return native_inference::reply(*state, req); }
  fs::path nets() const { return dir.path() / "nets"; }
  fw::Mutex<State>::Locked lock() { return state->lock(); }

  // open (send net), then `upload`: `chunks` parts, the commit with an empty last
  // chunk when `empty_last`, else with the last part. Returns the commit reply.
  Bytes send_net(const std::string& name, std::uint16_t batch, std::uint16_t board,
                 const Bytes& model, int chunks = 3, bool empty_last = false) {
    EXPECT_EQ(call(request(kOpen, name, batch, board)), kSendNet);
    return upload(name, batch, board, model, chunks, empty_last);
  }
  Bytes upload(const std::string& name, std::uint16_t batch, std::uint16_t board,
               const Bytes& model, int chunks = 3, bool empty_last = false) {
    // For a 1000-byte model in 3 chunks, step is 334: two uploads carry bytes 0-334 and 334-668
    // and the commit the last 332; with empty_last a third upload carries those and the commit is
    // empty. The +1 and the min keep every part within the model.
    std::size_t step = model.size() / chunks + 1;
    std::size_t at = 0;
    int parts = empty_last ? chunks : chunks - 1;
    for (int i = 0; i < parts; ++i) {
      std::size_t end = std::min(model.size(), at + step);
      EXPECT_EQ(call(request(kUpload, name, batch, board, {model.data() + at, end - at})), kOk);
      at = end;
    }
    return call(request(kCommit, name, batch, board, {model.data() + at, model.size() - at}));
  }
};

Bytes info_reply(std::string_view json) {
  Bytes out = kOk;
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// The evaluation payload (rows field included) of the first `rows` reference positions.
Bytes eval_payload(const nlohmann::json& ref, std::uint16_t rows) {
  // Row count first, then for each present part the first rows positions as halves: 22 planes per
  // point, 19 globals and 192 meta values; a null part (a net without meta input) is left out. One
  // row on a 5 by 5 board is 2 + 2 * (550 + 19) = 1140 bytes.
  const std::size_t batch = ref["batch"], board = ref["board_size"];
  const std::size_t area = board * board;
  (void)batch;
  Bytes out;
  put16(out, rows);
  auto part = [&](const char* key, std::size_t width) {
    if (ref[key].is_null()) return;
    auto values = floats(ref[key]);
    Bytes h = halves(std::span<const float>(values).first(rows * width));
    out.insert(out.end(), h.begin(), h.end());
  };
  part("spatial", 22 * area);
  part("global", 19);
  part("meta", 192);
  return out;
}

void expect_close(float got, float want, float tolerance, const std::string& where) {
  // The allowed error grows with the expected value: with tolerance 2e-3 and want 4, up to 0.01.
  EXPECT_LE(std::abs(got - want), tolerance * (1.0f + std::abs(want))) << where;
}

// Checks an evaluation reply of `rows` positions against the reference outputs.
void check_evaluation(const Bytes& reply, const nlohmann::json& ref, std::size_t rows,
                      float tolerance) {
  // Reply layout: status, then the counts c, m and k as 32-bit words at offsets 4, 8 and 12, then
  // halves part by part, each part covering all rows. One row on a 5 by 5 board is 16 + 2 * (2 *
  // 26 + 3 + 10 + 8 + 25) = 212 bytes.
  const std::size_t board = ref["board_size"], area = board * board;
  ASSERT_GE(reply.size(), 16u);
  ASSERT_EQ(status(reply), 0u) << body(reply);
  const std::size_t c = u32_at(reply, 4), m = u32_at(reply, 8), k = u32_at(reply, 12);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(m, 10u);
  EXPECT_EQ(k, 8u);
  ASSERT_EQ(reply.size(), 16 + 2 * rows * (c * (area + 1) + 3 + m + k + area));
  std::size_t at = 16;
  const std::pair<const char*, std::size_t> parts[] = {{"policy", c * (area + 1)},
                                                       {"value", 3},
                                                       {"miscvalue", m},
                                                       {"moremiscvalue", k},
                                                       {"ownership", area}};
  for (const auto& [name, width] : parts) {
    auto want = floats(ref["outputs"][name]);
    // at runs on across parts, so the reply must hold the parts in exactly this order.
    for (std::size_t i = 0; i < rows * width; ++i, at += 2) {
      float got = fw::half::to_float(static_cast<f16>(reply[at] | (reply[at + 1] << 8)));
      expect_close(got, want[i], tolerance, fmt::format("{}[{}]", name, i));
    }
  }
}

nlohmann::json reference(const std::string& net) {
  return nlohmann::json::parse(read_text(fixtures_dir() / (net + ".ref.json")));
}

struct NetCase {
  std::string fixture;
  std::string info;
  float tolerance;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Loading here makes the program's single environment exist before any test of the suite builds
  // a session.
  static void SetUpTestSuite() { (void)shared_runtime(); }
};

// ---- full path ----------------------------------------------------------------------

TEST_F(ServiceTest, OpenUploadCommitEvaluateClose) {
  // The f16 net gets a looser tolerance; each info is the exact JSON text expected after the
  // success word.
  const NetCase cases[] = {
      {"tiny-f32", R"({"hasMetaInput":false,"metadata":{"name":"tiny-f32","version":"15"}})",
       2e-3f},
      {"tiny-f16", R"({"hasMetaInput":false,"metadata":{"name":"tiny-f16","version":"15"}})",
       3e-2f},
      {"tiny-meta-f32", R"({"hasMetaInput":true,"metadata":{}})", 2e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Service svc;
    const Bytes model = fixture(c.fixture + ".onnx");
    const auto ref = reference(c.fixture);
    const std::uint16_t batch = ref["batch"], board = ref["board_size"];
    const std::string name = c.fixture + "_v1";

    // Four chunks; only the f16 case commits with an empty last chunk, so both commit forms are
    // covered.
    EXPECT_EQ(svc.send_net(name, batch, board, model, 4, c.fixture == "tiny-f16"),
              info_reply(c.info));
    // Stored whole under its name; no temporary file left.
    EXPECT_EQ(read_bytes(svc.nets() / (name + ".onnx")), model);
    EXPECT_FALSE(fs::exists(svc.nets() / (name + ".partial")));

    // The full batch, and fewer rows (the rest of the batch padded with zeros).
    check_evaluation(svc.call(request(kEvaluate, name, batch, board, eval_payload(ref, batch))),
                     ref, batch, c.tolerance);
    check_evaluation(svc.call(request(kEvaluate, name, batch, board, eval_payload(ref, 1))), ref, 1,
                     c.tolerance);

    // Board size 0 is accepted by close, which ends the given batch at every board size.
    EXPECT_EQ(svc.call(request(kClose, name, batch, 0)), kOk);
    {
      auto locked = svc.lock();
      EXPECT_TRUE(locked.guard->sessions.empty());
      EXPECT_TRUE(locked.guard->loaded_nets.empty());
    }
    // Evaluate never reads the stored file; open does.
    EXPECT_EQ(svc.call(request(kEvaluate, name, batch, board, eval_payload(ref, 1))),
              error_reply(name + " is not loaded"));
    // Reopening answers with the same info the first commit gave.
    EXPECT_EQ(svc.call(request(kOpen, name, batch, board)), info_reply(c.info));
    check_evaluation(svc.call(request(kEvaluate, name, batch, board, eval_payload(ref, 2))), ref, 2,
                     c.tolerance);
  }
}

// A commit with no upload before it takes its payload as the whole model, stores it, builds the
// session and remembers it.
TEST_F(ServiceTest, CommitWithoutUploadTakesThePayloadAndRemembersTheSession) {
  Service svc;
  const Bytes model = fixture("tiny-f32.onnx");
  const Bytes reply = svc.call(request(kCommit, "net", 2, 9, model));
  ASSERT_EQ(status(reply), 0u) << body(reply);
  EXPECT_EQ(read_text(svc.dir.path() / "recent-sessions.json"),
            R"([{"name":"net","shape":{"batch":2,"board_size":9}}])");
  // A new shape of a loaded net builds its session on evaluate.
  Bytes payload;
  put16(payload, 1);
  // One row for a 5 by 5 net without meta input: 22 * 25 spatial and 19 global halves, all zero.
  payload.resize(2 + 2 * (22 * 25 + 19), 0);
  const Bytes eval = svc.call(request(kEvaluate, "net", 1, 5, payload));
  ASSERT_EQ(status(eval), 0u) << body(eval);
  // 98 output halves per row after the 16-byte head: 2 * 26 policy, 3 value, 10 and 8 misc, 25
  // ownership.
  EXPECT_EQ(eval.size(), 16 + 2 * (2 * 26 + 3 + 10 + 8 + 25));
  auto locked = svc.lock();
  EXPECT_EQ(locked.guard->sessions.size(), 2u);
  // Most recent first: the evaluate's shape ahead of the committed one.
  const std::vector<RecentSession> want{{"net", {1, 5}}, {"net", {2, 9}}};
  EXPECT_EQ(locked.guard->recent.entries, want);
}

// ---- header and op failures ---------------------------------------------------------

TEST_F(ServiceTest, HeaderFailuresInOrderOfPrecedenceWithoutTheLock) {
  Service svc;
  // A name length of 200 with only three bytes behind it.
  Bytes long_name = header(kOpen, "abc", 1, 19);
  long_name[1] = 200;
  // Drops the high byte of the board size.
  Bytes three_after = header(kOpen, "ab", 1, 19);
  three_after.pop_back();
  // The name's length is checked first, then its UTF-8 as soon as it is whole (so {1, 2, 'a',
  // 0xff, 0, 0} reports UTF-8 although the shape words are short), then the shape, then the op.
  // Batch 0 and 65 and board sizes 0 and 20 are refused; close checks the batch but not the board
  // size.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "request truncated"},
      {{1}, "request truncated"},
      {long_name, "request truncated"},
      {{1, 3, 'a', 0xff}, "request truncated"},  // name past the end comes before UTF-8
      {three_after, "request truncated"},
      {request(kOpen, "a\xff", 1, 19), "invalid utf-8 sequence of 1 bytes from index 1"},
      {request(kOpen, "ab\xe2\x82", 1, 19), "incomplete utf-8 byte sequence from index 2"},
      {{1, 2, 'a', 0xff, 0, 0}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {request(kOpen, "a\xff", 0, 0), "invalid utf-8 sequence of 1 bytes from index 1"},
      {request(kOpen, "n", 0, 19), "unsupported shape NetShape { batch: 0, board_size: 19 }"},
      {request(kOpen, "n", 65, 19), "unsupported shape NetShape { batch: 65, board_size: 19 }"},
      {request(kClose, "n", 0, 19), "unsupported shape NetShape { batch: 0, board_size: 19 }"},
      {request(kClose, "n", 65, 0), "unsupported shape NetShape { batch: 65, board_size: 0 }"},
      {request(kOpen, "n", 1, 0), "unsupported shape NetShape { batch: 1, board_size: 0 }"},
      {request(kEvaluate, "n", 1, 20), "unsupported shape NetShape { batch: 1, board_size: 20 }"},
      {request(kUpload, "n", 64, 20), "unsupported shape NetShape { batch: 64, board_size: 20 }"},
      {request(0, "n", 1, 20), "unsupported shape NetShape { batch: 1, board_size: 20 }"},
      {request(255, "n", 70, 1), "unsupported shape NetShape { batch: 70, board_size: 1 }"},
  };
  // Held by this thread: a malformed request must not wait for it.
  auto locked = svc.lock();
  // If any reply waited for the held lock, this job would not finish and the 30-second wait below
  // would fail.
  auto done = std::async(std::launch::async, [&] {
    for (const auto& [req, text] : cases) {
      SCOPED_TRACE(text);
      EXPECT_EQ(native_inference::reply(*svc.state, req), error_reply(text));
    }
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();
}

TEST_F(ServiceTest, UnknownOpsAndCloseAcceptsAnyBoardSize) {
  Service svc;
  for (int op : {0, 6, 255}) {
    EXPECT_EQ(svc.call(request(static_cast<std::uint8_t>(op), "n", 1, 19)),
              error_reply(fmt::format("unknown op {}", op)));
  }
  // Closing a net that was never opened succeeds, with batch 64 and board 0, or with board 4000
  // and a stray payload.
  EXPECT_EQ(svc.call(request(kClose, "never-opened", 64, 0)), kOk);
  EXPECT_EQ(svc.call(request(kClose, "never-opened", 1, 4000, Bytes{1, 2, 3})), kOk);
}

TEST_F(ServiceTest, OpenOfAnUnknownNetDiscardsItsUploadAndChecksTheName) {
  Service svc;
  EXPECT_EQ(svc.call(request(kUpload, "net", 1, 9, Bytes(100, 7))), kOk);
  // Nothing is stored under the name, so open asks for the net and drops the stale 100-byte
  // upload, letting a later upload start empty.
  EXPECT_EQ(svc.call(request(kOpen, "net", 1, 9)), kSendNet);
  EXPECT_FALSE(svc.lock().guard->uploads.contains("net"));
  // Names with a slash or a leading dot fail the name rule.
  EXPECT_EQ(svc.call(request(kOpen, "a/b", 1, 9)), error_reply(R"("a/b" is not a net name)"));
  EXPECT_EQ(svc.call(request(kOpen, ".hidden", 1, 9)),
            error_reply(R"(".hidden" is not a net name)"));
}

TEST_F(ServiceTest, EvaluateChecksRowsAndPayloadSize) {
  Service svc;
  ASSERT_EQ(status(svc.call(request(kCommit, "net", 2, 3, fixture("tiny-f32.onnx")))), 0u);
  // Input bytes per row on a 3 by 3 board: 2 * (22 * 9 spatial + 19 global) = 434.
  const std::size_t per_row = 2 * (22 * 9 + 19);
  auto eval = [&](std::uint16_t rows, std::size_t bytes) {
    Bytes payload;
    put16(payload, rows);
    payload.resize(2 + bytes, 0);
    return svc.call(request(kEvaluate, "net", 2, 3, payload));
  };
  // No payload and a one-byte payload both lack the two-byte rows field.
  EXPECT_EQ(svc.call(request(kEvaluate, "net", 2, 3)), error_reply("request truncated"));
  EXPECT_EQ(svc.call(request(kEvaluate, "net", 2, 3, Bytes{1})), error_reply("request truncated"));
  // Rows must lie between 1 and the session's batch, and this is checked before the payload size.
  EXPECT_EQ(eval(0, 0), error_reply("0 rows do not fit the batch-2 session"));
  EXPECT_EQ(eval(3, 3 * per_row), error_reply("3 rows do not fit the batch-2 session"));
  // The payload after the rows field must hold exactly rows times per_row bytes, neither more nor
  // less.
  EXPECT_EQ(eval(2, 2 * per_row + 1), error_reply(fmt::format("payload holds {} bytes, expected {}",
                                                              2 * per_row + 1, 2 * per_row)));
  EXPECT_EQ(eval(1, per_row - 1),
            error_reply(fmt::format("payload holds {} bytes, expected {}", per_row - 1, per_row)));
  const Bytes ok = eval(2, 2 * per_row);
  EXPECT_EQ(status(ok), 0u) << body(ok);
  // 50 output halves per row on a 3 by 3 board (2 * 10 + 3 + 10 + 8 + 9), for two rows.
  EXPECT_EQ(ok.size(), 16 + 2 * 2 * (2 * 10 + 3 + 10 + 8 + 9));
}

// ---- upload bound -------------------------------------------------------------------

TEST_F(ServiceTest, UploadBoundIsExactly256MiB) {
  Service svc;
  constexpr std::size_t kChunk = 16u << 20;
  static_assert(16 * kChunk == native_inference::kMaxUpload);
  // One request buffer, reused for every chunk: 1 byte, 15 full chunks, one chunk less a byte.
  const std::size_t head = header(kUpload, "big", 1, 19).size();
  Bytes req = header(kUpload, "big", 1, 19);
  req.resize(head + 1, 0x5a);
  ASSERT_EQ(svc.call(req), kOk);
  req.resize(head + kChunk, 0x5a);
  // 1 + 15 * 16 MiB + (16 MiB - 1) bytes is exactly 16 * 16 MiB, the bound itself, so the chunk
  // after this loop is still accepted.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(svc.call(req), kOk) << i;
  req.resize(head + kChunk - 1);
  ASSERT_EQ(svc.call(req), kOk);
  {
    auto locked = svc.lock();
    EXPECT_EQ(locked.guard->uploads.at("big").size(), 268'435'456u);
    // Capacity equal to size shows the buffer did not grow past the bound.
    EXPECT_EQ(locked.guard->uploads.at("big").capacity(), 268'435'456u);
  }
  // One byte past the bound is refused, and the whole upload under the name is discarded.
  req.resize(head + 1);
  EXPECT_EQ(svc.call(req), error_reply("big is larger than any net"));
  EXPECT_FALSE(svc.lock().guard->uploads.contains("big"));

  // A later upload starts from nothing: half the net, then the commit of the rest.
  const Bytes model = fixture("tiny-f32.onnx");
  const std::size_t half = model.size() / 2;
  // The same name at another shape starts from an empty upload, so the stored file equals the
  // model with none of the refused bytes.
  EXPECT_EQ(svc.call(request(kUpload, "big", 1, 5, {model.data(), half})), kOk);
  const Bytes reply =
      svc.call(request(kCommit, "big", 1, 5, {model.data() + half, model.size() - half}));
  EXPECT_EQ(status(reply), 0u) << body(reply);
  EXPECT_EQ(read_bytes(svc.nets() / "big.onnx"), model);
}

// ---- commit failures ------------------------------------------------------------------

TEST_F(ServiceTest, FailedStoreNeverLeavesAnOlderNetUnderTheName) {
  Service svc;
  const Bytes v1 = fixture("tiny-f32.onnx");
  ASSERT_EQ(status(svc.call(request(kCommit, "net", 1, 5, v1))), 0u);
  ASSERT_EQ(read_bytes(svc.nets() / "net.onnx"), v1);

  fs::create_directories(svc.nets() / "net.partial");  // the temporary file cannot be written
  Capture capture;
  const Bytes reply = svc.call(request(kCommit, "net", 1, 5, fixture("tiny-nomore-f32.onnx")));
  // The commit still answers with the new net's info: its session is built from the payload
  // although storing failed.
  EXPECT_EQ(reply, info_reply(R"({"hasMetaInput":false,"metadata":{}})"));
  EXPECT_EQ(capture.messages(Level::Warn, kTarget).at(0),
            "storing net: Is a directory (os error 21)");
  // The older file under the name is gone too, so a later open cannot load v1 in place of the new
  // net.
  EXPECT_FALSE(fs::exists(svc.nets() / "net.onnx"));
  EXPECT_TRUE(fs::is_directory(svc.nets() / "net.partial"));
  EXPECT_EQ(svc.call(request(kClose, "net", 1, 5)), kOk);
  // Once closed, the name has nothing stored, so open asks for the net again.
  EXPECT_EQ(svc.call(request(kOpen, "net", 1, 5)), kSendNet);
}

// What is planted in the cache folder in place of the service's own files is
// never followed: the files it points to keep their bytes and times.
TEST_F(ServiceTest, LinksAndFifosInTheCacheAreNeverFollowed) {
  Service svc;
  fs::create_directories(svc.nets());
  const fs::path outside = svc.dir.path() / "outside";
  fs::create_directories(outside);
  const Bytes model = fixture("tiny-f32.onnx");
  struct Victim {
    fs::path path;
    std::string text;
  };
  std::vector<Victim> victims;
  // Each victim gets a known text and an old fixed time in both its access and modification
  // stamps, so any write through a link would show in the final checks.
  auto plant_link = [&](const fs::path& at, const std::string& name, const std::string& text) {
    victims.push_back({outside / name, text});
    write_text(victims.back().path, text);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victims.back().path.c_str(), old, 0), 0);
    fs::create_symlink(victims.back().path, at);
  };
  // A stored net that is a link to a model elsewhere is not loaded nor touched.
  plant_link(svc.nets() / "linked.onnx", "linked-target", "not a stored net");
  // The link is treated as no stored net, so open asks for the net.
  EXPECT_EQ(svc.call(request(kOpen, "linked", 1, 5)), kSendNet);
  // A FIFO in a stored net's place answers at once.
  ASSERT_EQ(::mkfifo((svc.nets() / "fifo.onnx").c_str(), 0600), 0);
  // The FIFO also counts as no stored net.
  EXPECT_EQ(svc.call(request(kOpen, "fifo", 1, 5)), kSendNet);
  // A link at the temporary name of a commit and at the recent-sessions file.
  plant_link(svc.nets() / "net.partial", "partial-target", "partial victim");
  plant_link(svc.dir.path() / "recent-sessions.json", "recent-target", "recent victim");
  Capture capture;
  // The whole send goes through both planted names without writing to their targets.
  EXPECT_EQ(status(svc.send_net("net", 1, 5, model)), 0u);
  EXPECT_EQ(read_bytes(svc.nets() / "net.onnx"), model);
  // symlink_status also sees a dangling link, so this shows the temporary name is gone entirely
  // after the commit.
  EXPECT_FALSE(fs::exists(fs::symlink_status(svc.nets() / "net.partial")));
  // The list is replaced under its name: the link goes, never what it points to.
  const fs::path recent = svc.dir.path() / "recent-sessions.json";
  const std::string listed = R"([{"name":"net","shape":{"batch":1,"board_size":5}}])";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(recent)));
  EXPECT_EQ(read_text(recent), listed);
  // So is a hard link there: the file it shares keeps its bytes.
  fs::remove(recent);
  victims.push_back({outside / "recent-hard", "recent hard victim"});
  write_text(victims.back().path, victims.back().text);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, victims.back().path.c_str(), old, 0), 0);
  // The list's name now shares its file with a victim, so writing the list in place would change
  // the victim.
  fs::create_hard_link(victims.back().path, recent);
  // Open at batch 2 builds another session from the loaded net and remembers it, which saves the
  // list.
  EXPECT_EQ(status(svc.call(request(kOpen, "net", 2, 5))), 0u);
  // A count of one shows the name now refers to a new file, no longer shared.
  EXPECT_EQ(fs::hard_link_count(recent), 1u);
  EXPECT_EQ(read_text(recent),
            R"([{"name":"net","shape":{"batch":2,"board_size":5}},)" + listed.substr(1));
  // No save of the list warned, with either the symbolic link or the hard link in place.
  for (const auto& warn : capture.messages(Level::Warn, kTarget))
    EXPECT_FALSE(warn.starts_with("recording recent sessions")) << warn;
  for (const auto& v : victims) {
    SCOPED_TRACE(v.path.string());
    EXPECT_EQ(read_text(v.path), v.text);
    struct stat st;
    ASSERT_EQ(::stat(v.path.c_str(), &st), 0);
    // The modification time is still the planted one, so no victim was written.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  }
  EXPECT_TRUE(fs::is_symlink(svc.nets() / "linked.onnx"));
  EXPECT_TRUE(fs::is_fifo(svc.nets() / "fifo.onnx"));
}

// A name failing the rule cannot be opened, but upload and commit still serve it: the session is
// built from memory, storing is skipped with a warning, and the nets folder is never created.
TEST_F(ServiceTest, CommitOfAnInvalidNameServesFromMemoryOnly) {
  Service svc;
  Capture capture;
  EXPECT_EQ(svc.call(request(kOpen, "dir/net", 1, 5)),
            error_reply(R"("dir/net" is not a net name)"));
  const Bytes reply = svc.upload("dir/net", 1, 5, fixture("tiny-meta-f32.onnx"));
  EXPECT_EQ(reply, info_reply(R"({"hasMetaInput":true,"metadata":{}})"));
  const auto warns = capture.messages(Level::Warn, kTarget);
  EXPECT_NE(
      std::find(warns.begin(), warns.end(), R"(storing dir/net: "dir/net" is not a net name)"),
      warns.end());
  EXPECT_FALSE(fs::exists(svc.nets()));

  Bytes payload;
  put16(payload, 1);
  // The meta net needs 192 meta halves per row besides the 22 * 25 spatial and 19 global ones.
  payload.resize(2 + 2 * (22 * 25 + 19 + 192), 0);
  EXPECT_EQ(status(svc.call(request(kEvaluate, "dir/net", 1, 5, payload))), 0u);
  EXPECT_EQ(svc.call(request(kClose, "dir/net", 1, 5)), kOk);
  EXPECT_EQ(svc.call(request(kOpen, "dir/net", 1, 5)),
            error_reply(R"("dir/net" is not a net name)"));
}

TEST_F(ServiceTest, CommitWhoseBuildFailsCleansMemoryAndDisk) {
  // One fixture lacking an output the service needs, and 300 bytes that are no model at all.
  const std::pair<std::string, std::string> cases[] = {
      {"broken-no-ownership.onnx", "the net has no ownership output"},
      {"", "no native backend could run bad"},  // not a model at all
  };
  for (const auto& [file, text] : cases) {
    SCOPED_TRACE(text);
    Service svc;
    Capture capture;
    Bytes model = file.empty() ? Bytes(300, 0x42) : fixture(file);
    // send_net opens, uploads and commits; the commit's reply carries the build error.
    EXPECT_EQ(svc.send_net("bad", 1, 5, model), error_reply(text));
    EXPECT_FALSE(fs::exists(svc.nets() / "bad.onnx"));
    EXPECT_FALSE(fs::exists(svc.nets() / "bad.partial"));
    {
      auto locked = svc.lock();
      EXPECT_TRUE(locked.guard->loaded_nets.empty());
      EXPECT_TRUE(locked.guard->uploads.empty());
      EXPECT_TRUE(locked.guard->sessions.empty());
      EXPECT_TRUE(locked.guard->recent.entries.empty());
    }
    EXPECT_EQ(svc.call(request(kOpen, "bad", 1, 5)), kSendNet);
    if (file.empty()) {
      // Each backend's failure is logged, in order.
      const auto warns = capture.messages(Level::Warn, kTarget);
      ASSERT_EQ(warns.size(), native_inference::backends().size());
      EXPECT_EQ(warns[0].rfind("bad NetShape { batch: 1, board_size: 5 }: CoreMl unavailable: ", 0),
                0u);
    }
  }
}

// ---- session cache -------------------------------------------------------------------

TEST_F(ServiceTest, SessionCacheHitsBuildNothing) {
  // session is called directly, with the lock held by this test.
  Service svc;
  Capture capture;
  auto locked = svc.lock();
  State& state = *locked.guard;
  EXPECT_EQ(state.session("net", {1, 5}).error().message(), "net is not loaded");
  // Bytes in loaded_nets are enough for session to build, without an open or a commit.
  state.loaded_nets["net"] = std::make_shared<const Bytes>(fixture("tiny-f32.onnx"));
  auto first = state.session("net", {1, 5});
  ASSERT_TRUE(first.ok()) << first.error().alternate();
  const auto infos = capture.messages(Level::Info, kTarget);
  ASSERT_EQ(infos.size(), 1u);
  // The message names the net, the shape, the last backend of the list and the build time in ms.
  const std::string backend = debug(native_inference::backends().back());
  EXPECT_TRUE(
      infos[0].starts_with("net NetShape { batch: 1, board_size: 5 }: " + backend + " session in "))
      << infos[0];
  EXPECT_TRUE(infos[0].ends_with(" ms"));
  // The first build saved the list; its text is checked at the end.
  const std::string file = read_text(svc.dir.path() / "recent-sessions.json");

  capture.clear();
  // Removing the file shows that the cache hit below does not save the list again.
  fs::remove(svc.dir.path() / "recent-sessions.json");
  auto second = state.session("net", {1, 5});
  ASSERT_TRUE(second.ok());
  // The second call returns an equal session and logs nothing at all.
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_FALSE(fs::exists(svc.dir.path() / "recent-sessions.json"));
  EXPECT_EQ(file, R"([{"name":"net","shape":{"batch":1,"board_size":5}}])");
}

// A build that fails is attempted afresh on each call, caches no session and adds nothing to the
// list.
TEST_F(ServiceTest, FailedWarmUpIsNeitherCachedNorRemembered) {
  Service svc;
  Capture capture;
  auto locked = svc.lock();
  State& state = *locked.guard;
  state.loaded_nets["bad"] = std::make_shared<const Bytes>(fixture("broken-no-ownership.onnx"));
  const std::size_t attempts = native_inference::backends().size();
  // Each pass adds one Debug message under the katago_net target per backend, so pass n has seen n
  // times the backend count.
  for (std::size_t call = 1; call <= 2; ++call) {
    auto net = state.session("bad", {1, 5});
    ASSERT_FALSE(net.ok());
    EXPECT_EQ(net.error().message(), "the net has no ownership output");
    EXPECT_TRUE(state.sessions.empty());
    EXPECT_TRUE(state.recent.entries.empty());
    // Every call builds the session again.
    EXPECT_EQ(capture.messages(Level::Debug, "velmora_lib::katago_net").size(), call * attempts);
  }
  EXPECT_TRUE(capture.messages(Level::Info, kTarget).empty());
  EXPECT_FALSE(fs::exists(svc.dir.path() / "recent-sessions.json"));
}

TEST_F(ServiceTest, RuntimeLoadFailureIsRetriedOnTheNextBuild) {
  // Without a runtime, the first build tries to create its own environment, which fails because
  // shared_runtime already created the program's one.
  Service svc(/*with_runtime=*/false);
  auto model = fixture("tiny-f32.onnx");
  // The program's runtime already exists, so this state cannot create its own.
  const Bytes reply = svc.call(request(kCommit, "net", 1, 5, model));
  EXPECT_EQ(reply, error_reply("only one environment is allowed per process"));
  EXPECT_FALSE(svc.lock().guard->runtime.has_value());
  // Nothing was kept, so the same commit fails the same way again.
  EXPECT_EQ(svc.call(request(kCommit, "net", 1, 5, model)), reply);
  svc.lock().guard->runtime = shared_runtime();
  // With a runtime in place the same commit succeeds.
  EXPECT_EQ(status(svc.call(request(kCommit, "net", 1, 5, model))), 0u);
}

TEST_F(ServiceTest, HasNetReadsTheStoredFileOnlyForValidNames) {
  Service svc;
  auto locked = svc.lock();
  State& state = *locked.guard;
  // An in-memory net answers even under a name the rule rejects.
  state.loaded_nets["x/y"] = std::make_shared<const Bytes>(Bytes{1});
  EXPECT_TRUE(*state.has_net("x/y"));
  // Not in memory, so the name rule applies and its error is returned.
  EXPECT_EQ(state.has_net("x/z").error().message(), R"("x/z" is not a net name)");
  EXPECT_FALSE(*state.has_net("absent"));
  // A folder in the file's place counts as no stored net.
  fs::create_directories(svc.nets() / "dir.onnx");  // a folder in the file's place
  EXPECT_FALSE(*state.has_net("dir"));
  write_text(svc.nets() / "stored.onnx", "model bytes");
  // A stored regular file counts, and its bytes are put into loaded_nets as they are, without
  // being built.
  EXPECT_TRUE(*state.has_net("stored"));
  const Bytes& loaded = *state.loaded_nets.at("stored");
  EXPECT_EQ(std::string(loaded.begin(), loaded.end()), "model bytes");
}

TEST(StoredNetPath, NameRule) {
  const fs::path dir = "/cache/nets";
  // Accepted forms include a single digit, inner and trailing dots, '-' and '_'; each maps to the
  // name plus .onnx inside the folder.
  for (std::string name : {"a", "Net-1.2_x", "9", "a..b", "a."}) {
    auto path = native_inference::stored_net_path(dir, name);
    ASSERT_TRUE(path.ok()) << name;
    EXPECT_EQ(*path, dir / (name + ".onnx"));
  }
  // Refused: empty, a leading dot, a slash, a space, non-ASCII bytes, a quote or backslash and a
  // tab. The message quotes the name with quote, backslash and tab escaped and non-ASCII bytes as
  // they are.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"("" is not a net name)"},
      {".net", R"(".net" is not a net name)"},
      {"..", R"(".." is not a net name)"},
      {"a/b", R"("a/b" is not a net name)"},
      {"a b", R"("a b" is not a net name)"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\" is not a net name"},
      {"q\"\\", R"("q\"\\" is not a net name)"},
      {"tab\t", R"("tab\t" is not a net name)"},
  };
  for (const auto& [name, text] : bad) {
    auto path = native_inference::stored_net_path(dir, name);
    ASSERT_FALSE(path.ok()) << name;
    EXPECT_EQ(path.error().message(), text);
  }
}

TEST_F(ServiceTest, CloseDropsOneBatchSizeOfEveryBoardSize) {
  // Sessions built: n at 8x9 by commit, n at 8x5 and 1x5 by open of the loaded net, and other at
  // 8x5.
  Service svc;
  const Bytes model = fixture("tiny-f32.onnx");
  ASSERT_EQ(status(svc.call(request(kCommit, "n", 8, 9, model))), 0u);
  ASSERT_EQ(status(svc.call(request(kOpen, "n", 8, 5))), 0u);
  ASSERT_EQ(status(svc.call(request(kOpen, "n", 1, 5))), 0u);
  ASSERT_EQ(status(svc.call(request(kCommit, "other", 8, 5, model))), 0u);
  EXPECT_EQ(svc.call(request(kUpload, "n", 1, 5, Bytes{1, 2})), kOk);
  // Batch 8 goes at every board size, so two sessions remain; n keeps its loaded bytes and upload
  // because its 1x5 session is still open.
  EXPECT_EQ(svc.call(request(kClose, "n", 8, 0)), kOk);
  {
    auto locked = svc.lock();
    State& state = *locked.guard;
    EXPECT_EQ(state.sessions.size(), 2u);
    EXPECT_TRUE(state.sessions.contains({"n", {1, 5}}));
    EXPECT_TRUE(state.loaded_nets.contains("n"));
    EXPECT_TRUE(state.uploads.contains("n"));
    // Remembered in build order and trimmed to three, the list was other 8x5, n 1x5, n 8x5 (n 8x9
    // fell off); forgetting n at batch 8 leaves two.
    const std::vector<RecentSession> want{{"other", {8, 5}}, {"n", {1, 5}}};
    EXPECT_EQ(state.recent.entries, want);
  }
  // Closing n's last session, whatever the board size given, drops its loaded bytes and its upload
  // too.
  EXPECT_EQ(svc.call(request(kClose, "n", 1, 19)), kOk);
  auto locked = svc.lock();
  EXPECT_FALSE(locked.guard->loaded_nets.contains("n"));
  EXPECT_FALSE(locked.guard->uploads.contains("n"));
  EXPECT_TRUE(locked.guard->loaded_nets.contains("other"));
  EXPECT_EQ(read_text(svc.dir.path() / "recent-sessions.json"),
            R"([{"name":"other","shape":{"batch":8,"board_size":5}}])");
}

// ---- locking ----------------------------------------------------------------------

TEST_F(ServiceTest, PoisonedLockIsTakenOver) {
  Service svc;
  // The commit leaves net loaded with a 1x5 session.
  ASSERT_EQ(status(svc.call(request(kCommit, "net", 1, 5, fixture("tiny-f32.onnx")))), 0u);
  try {
    auto locked = svc.lock();
    locked.guard->uploads["net"] = Bytes{9};
    // The exception unwinds through the guard, leaving the mutex poisoned, as the assert checks.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(svc.state->is_poisoned());
  // The state as the failed holder left it.
  EXPECT_EQ(svc.call(request(kUpload, "net", 1, 5, Bytes{8})), kOk);
  EXPECT_EQ(svc.lock().guard->uploads.at("net"), (Bytes{9, 8}));
  EXPECT_EQ(status(svc.call(request(kOpen, "net", 1, 5))), 0u);
}

TEST_F(ServiceTest, ConcurrentRequestsAreServedOneAtATime) {
  Service svc;
  // No socket URL: requests go through native_inference_request.
  auto inference = std::make_shared<NativeInference>(NativeInference{std::nullopt, svc.state});
  const Bytes model = fixture("tiny-f32.onnx");
  ASSERT_EQ(status(svc.call(request(kCommit, "net", 4, 9, model))), 0u);
  // Close leaves the model only as a stored file, so the next open must read and build it.
  ASSERT_EQ(svc.call(request(kClose, "net", 4, 9)), kOk);  // stored only

  Capture capture;
  // native_inference_request takes the request bytes as base64 text.
  const std::string open = fw::base64::encode(request(kOpen, "net", 4, 9));
  std::promise<fw::Result<std::string>> answers[2];
  {
    // Both jobs queue behind this holder, then race for the lock.
    auto held = svc.lock();
    // Both requests are queued while this thread holds the lock, so neither can start before it is
    // released.
    for (auto& answer : answers)
      native_inference_request(inference, open, [&answer](fw::Result<std::string> r) {
        answer.set_value(std::move(r));
      });
  }
  std::vector<std::string> replies;
  for (auto& answer : answers) {
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = future.get();
    ASSERT_TRUE(result.ok()) << result.error().message();
    replies.push_back(*result);
  }
  EXPECT_EQ(replies[0], replies[1]);
  auto decoded = fw::base64::decode(replies[0]);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(status(*decoded), 0u);
  // One build: the second request found the session the first one made.
  EXPECT_EQ(capture.messages(Level::Info, kTarget).size(), 1u);
}

// ---- IPC command bodies -------------------------------------------------------------

fw::Result<std::string> run_request(const std::shared_ptr<NativeInference>& inference,
                                    std::string text) {
  // The promise is shared with the callback so it stays alive for the callback whenever that runs.
  auto promise = std::make_shared<std::promise<fw::Result<std::string>>>();
  auto future = promise->get_future();
  native_inference_request(inference, std::move(text), [promise](fw::Result<std::string> r) {
    promise->set_value(std::move(r));
  });
  // A result that never arrives becomes a timed-out error instead of a hang.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return fw::Error("timed out");
  return future.get();
}

TEST_F(ServiceTest, CommandBodiesDecodeAndEncodeBase64) {
  Service svc;
  auto inference = std::make_shared<NativeInference>(NativeInference{std::nullopt, svc.state});
  // Without a socket URL the transport is described as a relay.
  EXPECT_EQ(native_inference_transport(*inference).dump(), R"({"kind":"relay"})");

  struct Case {
    std::string text;
    std::optional<Bytes> reply;  // the decoded answer, or the failure below
    std::string failure;
  };
  // Text that decodes gets the service's reply, encoded again in base64; empty text decodes to an
  // empty request. Text that does not decode fails the request with the decoder's message and, as
  // the end checks, changes nothing.
  const Case cases[] = {
      {"", error_reply("request truncated"), ""},
      {fw::base64::encode(request(0, "", 1, 1)), error_reply("unknown op 0"), ""},
      {fw::base64::encode(request(kUpload, "n", 1, 1, Bytes{1, 2, 3})), kOk, ""},
      {fw::base64::encode(request(kOpen, "n", 1, 1)) + "\n", std::nullopt,
       fmt::format("Invalid symbol 10, offset {}.",
                   fw::base64::encode(request(kOpen, "n", 1, 1)).size())},
      {"AQ", std::nullopt, "Invalid padding"},
      {"AQI=AQI=", std::nullopt, "Invalid symbol 61, offset 3."},
      {"AQIDB", std::nullopt, "Invalid input length: 5"},
      {"AR==", std::nullopt, "Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = run_request(inference, c.text);
    if (c.reply) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      auto decoded = fw::base64::decode(*result);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(*decoded, *c.reply);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
  // The failed decodes touched nothing: the upload of "n" is still there.
  EXPECT_EQ(svc.lock().guard->uploads.at("n"), (Bytes{1, 2, 3}));
  EXPECT_EQ(native_inference_transport(*inference).dump(), R"({"kind":"relay"})");
  // With a URL the transport names the socket kind and that URL.
  NativeInference socket{"ws://127.0.0.1:9/x", svc.state};
  EXPECT_EQ(native_inference_transport(socket).dump(),
            R"({"kind":"socket","url":"ws://127.0.0.1:9/x"})");
}

// Requests take the State lock in the order they arrived, whatever their sizes, and while they
// wait for it they hold no thread of the pool: other jobs and malformed requests are answered.
TEST_F(ServiceTest, RequestsTakeTheLockInOrderOfArrivalAndWaitOnNoThread) {
  // No runtime is needed, since only uploads are sent.
  Service svc(false);
  auto inference = std::make_shared<NativeInference>(NativeInference{std::nullopt, svc.state});
  constexpr int kRequests = 300;  // more than the pool has threads
  // Earlier requests are larger, so their decoding ends later.
  auto chunk = [](int i) {
    // Request i carries (300 - i) * 64 bytes, 19200 for the first and 64 for the last; its first
    // two bytes hold i low byte first and the rest i * 7 in eight bits, so each chunk can be told
    // apart in the concatenation.
    Bytes b(std::size_t(kRequests - i) * 64, std::uint8_t(i * 7));
    b[0] = std::uint8_t(i);
    b[1] = std::uint8_t(i >> 8);
    return b;
  };
  std::vector<std::future<fw::Result<std::string>>> answers;
  {
    auto held = svc.lock();
    for (int i = 0; i < kRequests; ++i) {
      auto promise = std::make_shared<std::promise<fw::Result<std::string>>>();
      answers.push_back(promise->get_future());
      native_inference_request(inference,
                               fw::base64::encode(request(kUpload, "order", 1, 1, chunk(i))),
                               [promise](fw::Result<std::string> r) { promise->set_value(r); });
    }
    // A request too short for a header is answered while the lock is still held and 300 requests
    // wait for it.
    auto malformed = run_request(inference, "AAAA");
    ASSERT_TRUE(malformed.ok()) << malformed.error().message();
    EXPECT_EQ(fw::base64::decode(*malformed).value(), error_reply("request truncated"));
    std::promise<int> other;
    // Another blocking job on the global pool still runs and reports back while those requests are
    // pending.
    fw::Runtime::global().spawn_blocking(
        [] { return 1; }, [&other](fw::JobResult<int> r) { other.set_value(r.index()); });
    auto ran = other.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0);
    // None of the uploads has been answered yet.
    for (auto& a : answers)
      EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = a.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fw::base64::decode(*r).value(), kOk);
  }
  Bytes expected;
  for (int i = 0; i < kRequests; ++i) {
    Bytes c = chunk(i);
    expected.insert(expected.end(), c.begin(), c.end());
  }
  auto locked = svc.lock();
  const Bytes& got = locked.guard->uploads.at("order");
  ASSERT_EQ(got.size(), expected.size());
  // The first chunk out of place, if any.
  std::size_t at = 0;
  int i = 0;
  // Advances i while each chunk matches at its offset; stopping early leaves i at the first chunk
  // out of place.
  for (; i < kRequests && std::equal(expected.begin() + at, expected.begin() + at + chunk(i).size(),
                                     got.begin() + at);
       ++i)
    at += chunk(i).size();
  EXPECT_EQ(i, kRequests);
}

TEST_F(ServiceTest, InfoEscapesMetadata) {
  Service svc;
  ASSERT_EQ(status(svc.call(request(kCommit, "net", 1, 5, fixture("tiny-nomore-f32.onnx")))), 0u);
  auto locked = svc.lock();
  // The commit built the 1x5 session; its metadata is replaced here to exercise escaping.
  KataGoNet& net = locked.guard->sessions.at({"net", {1, 5}});
  net.metadata = {{"z", "last"}, {"a\"q", "x\\y\n\x01"}, {"\xc3\xa9", "\xe2\x82\xac"}, {"B", ""}};
  auto reply = native_inference::info(net);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply,
            info_reply("{\"hasMetaInput\":false,\"metadata\":{\"B\":\"\",\"a\\\"q\":"
                       "\"x\\\\y\\n\\u0001\",\"z\":\"last\",\"\xc3\xa9\":\"\xe2\x82\xac\"}}"));
}

}  // namespace

// ---- recent sessions ----------------------------------------------------------------

namespace {

std::vector<RecentSession> loaded_from(const TempDir& dir, std::string_view text) {
  // Writes the text as the list file and returns what loading it gives.
  write_text(dir.path() / "recent-sessions.json", text);
  return RecentSessions::load(dir.path() / "recent-sessions.json").entries;
}

// Two entries, the second with a member `levels` arrays deep.
std::string deep_member(std::size_t levels) {
  // The file's array and the entry object make two levels, so deep_member(510) nests 512 deep in
  // all.
  return R"([["a",[1,3]],{"name":"b","shape":[2,3],"extra":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}]";
}

TEST(RecentSessionsFile, LenientReaderAndUnreadableFiles) {
  TempDir dir;
  using List = std::vector<RecentSession>;
  // Entries are read as objects or as [name, shape] pairs, with shapes as objects or [batch,
  // board] arrays; unknown members and whitespace are ignored and numbers up to the largest 64-bit
  // unsigned value accepted. An entry it cannot read, or a repeated key among the members it
  // reads, makes the whole file yield nothing.
  const std::pair<std::string, List> cases[] = {
      {"[]", {}},
      {" [ {\"shape\":{\"board_size\":19,\"x\":null,\"batch\":8},\"extra\":[1,{\"name\":2}],"
       "\"name\":\"n\"} ,\n\t[\"m\",[1,9]] ] \r\n",
       {{"n", {8, 19}}, {"m", {1, 9}}}},
      {R"([["a",[18446744073709551615,0]]])", {{"a", {18446744073709551615u, 0}}}},
      // Loading neither trims nor removes duplicates.
      {R"([["a",[1,1]],["a",[1,1]],["b",[1,1]],["c",[1,1]],["d",[1,1]]])",
       {{"a", {1, 1}}, {"a", {1, 1}}, {"b", {1, 1}}, {"c", {1, 1}}, {"d", {1, 1}}}},
      {R"([{"name":"n","shape":[8,19],"name":"o"}])", {}},
      {R"([{"name":"n","shape":[8,19],"shape":[8,19]}])", {}},
      {R"([{"name":"n","shape":{"batch":8,"batch":9,"board_size":19}}])", {}},
      {R"([["n",{"batch":8,"board_size":19,"board_size":9}]])", {}},
      // Repeats inside members the reader skips do not matter.
      {R"([{"name":"a","shape":[1,3],"extra":{"batch":1,"batch":2}}])", {{"a", {1, 3}}}},
      {R"([{"name":"a","extra":{"name":1,"name":2,"shape":3,"shape":4},"shape":[1,3]}])",
       {{"a", {1, 3}}}},
      {R"([{"name":"a","shape":{"batch":1,"board_size":3,"x":{"batch":1,"batch":2}}}])",
       {{"a", {1, 3}}}},
      {R"([["a",[1,3]],{"x":[{"name":1,"name":2}],"name":"b","shape":[2,3]}])",
       {{"a", {1, 3}}, {"b", {2, 3}}}},
      {R"([["a",{"board_size":3,"batch":1}],["b",{"batch":2,"board_size":3,"batch":2}]])", {}},
      {R"([{"shape":[8,19]}])", {}},
      {R"([{"name":"n"}])", {}},
      {R"([{"name":5,"shape":[8,19]}])", {}},
      {R"([["n",[-1,19]]])", {}},
      {R"([["n",[8.5,19]]])", {}},
      {R"([["n",[8,1e3]]])", {}},
      {R"([["n",[18446744073709551616,19]]])", {}},
      {R"([["n",{"batch":8}]])", {}},
      {R"([["n",[1,1],3]])", {}},
      {R"([["n",[1,1]],])", {}},
      {R"([["n",[1,1]])", {}},
      {R"([["n",[1,1]]] x)", {}},
      {R"({"name":"n","shape":[1,1]})", {}},
      {"", {}},
      {"\xef\xbb\xbf[[\"n\",[1,1]]]", {}},
      // Nesting: the file's array, an entry and a skipped member at the bound
      // of 512 levels is read; a level more, or a file of any depth beyond,
      // is unreadable.
      {deep_member(510), {{"a", {1, 3}}, {"b", {2, 3}}}},
      {deep_member(511), {}},
      {std::string(200'000, '[') + std::string(200'000, ']'), {}},
      {std::string(200'000, '['), {}},
      {"[\"\xff\"]", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(loaded_from(dir, text), want);
  }
  // A corrupt file stays until the next save overwrites it.
  EXPECT_EQ(read_text(dir.path() / "recent-sessions.json"), "[\"\xff\"]");

  // A missing folder on the path gives an empty list that keeps the path for later saves.
  auto missing = RecentSessions::load(dir.path() / "none" / "recent-sessions.json");
  EXPECT_EQ(missing.path, dir.path() / "none" / "recent-sessions.json");
  EXPECT_TRUE(missing.entries.empty());
  // A folder at the file's path also reads as empty.
  fs::create_directories(dir.path() / "folder.json");
  EXPECT_TRUE(RecentSessions::load(dir.path() / "folder.json").entries.empty());
}

// remember moves the entry to the front, removes its older copy, keeps three and saves every time,
// creating parent folders (a/b here) as needed.
TEST(RecentSessionsFile, RememberKeepsThreeMostRecentFirst) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "recent-sessions.json";
  RecentSessions list = RecentSessions::load(file);
  list.remember("n", {8, 19});
  EXPECT_EQ(read_text(file), R"([{"name":"n","shape":{"batch":8,"board_size":19}}])");

  // Remembering the first entry again changes nothing but still rewrites the file.
  fs::remove(file);
  list.remember("n", {8, 19});
  EXPECT_EQ(read_text(file), R"([{"name":"n","shape":{"batch":8,"board_size":19}}])");

  list.remember("n", {8, 9});
  list.remember("m", {1, 19});
  using List = std::vector<RecentSession>;
  EXPECT_EQ(list.entries, (List{{"m", {1, 19}}, {"n", {8, 9}}, {"n", {8, 19}}}));
  list.remember("n", {8, 19});
  // The repeated n 8x19 moves from last to first rather than appearing twice.
  EXPECT_EQ(list.entries, (List{{"n", {8, 19}}, {"m", {1, 19}}, {"n", {8, 9}}}));
  list.remember("o", {2, 2});
  // A fourth distinct entry drops the oldest, n 8x9.
  EXPECT_EQ(list.entries, (List{{"o", {2, 2}}, {"n", {8, 19}}, {"m", {1, 19}}}));
  EXPECT_EQ(RecentSessions::load(file).entries, list.entries);

  // A loaded list longer than three is trimmed by the first remember.
  RecentSessions five = RecentSessions::load(file);
  five.entries = {{"a", {1, 1}}, {"b", {1, 1}}, {"c", {1, 1}}, {"d", {1, 1}}, {"e", {1, 1}}};
  five.remember("c", {1, 1});
  // c moves to the front and the rest are cut to two, a then b.
  EXPECT_EQ(five.entries, (List{{"c", {1, 1}}, {"a", {1, 1}}, {"b", {1, 1}}}));
}

// forget removes every entry with the name and batch, whatever its board size, and saves only when
// something was removed.
TEST(RecentSessionsFile, ForgetRemovesOneBatchAndSavesOnlyOnChange) {
  TempDir dir;
  const fs::path file = dir.path() / "recent-sessions.json";
  RecentSessions list = RecentSessions::load(file);
  list.entries = {{"n", {8, 19}}, {"m", {8, 19}}, {"n", {16, 19}}, {"n", {8, 9}}};
  // Two of n's three entries have batch 8.
  list.forget("n", 8);
  using List = std::vector<RecentSession>;
  EXPECT_EQ(list.entries, (List{{"m", {8, 19}}, {"n", {16, 19}}}));
  EXPECT_EQ(RecentSessions::load(file).entries, list.entries);
  fs::remove(file);
  // Nothing matches now, nor does "N", so the name match is case-sensitive and no save recreates
  // the file.
  list.forget("n", 8);
  list.forget("N", 16);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(list.entries.size(), 2u);
}

TEST(RecentSessionsFile, NamesRoundTripAndSaveFailuresAreLogged) {
  TempDir dir;
  const fs::path file = dir.path() / "recent-sessions.json";
  RecentSessions list = RecentSessions::load(file);
  // A name with a quote, a backslash, non-ASCII bytes and a newline, all of which must survive
  // saving and loading.
  const std::string odd = "q\"b\\s\xc3\xa9\xe2\x82\xac\n";
  list.remember(odd, {3, 4});
  EXPECT_EQ(RecentSessions::load(file).entries, (std::vector<RecentSession>{{odd, {3, 4}}}));

  write_text(dir.path() / "plain", "x");
  // The parent path is a regular file, so the list's folder cannot be created.
  RecentSessions blocked = RecentSessions::load(dir.path() / "plain" / "recent-sessions.json");
  Capture capture;
  blocked.remember("n", {1, 1});
  // The failed save is logged with the OS error, while the in-memory list is still updated.
  EXPECT_EQ(capture.messages(Level::Warn, kTarget),
            std::vector<std::string>{"recording recent sessions: Not a directory (os error 20)"});
  EXPECT_EQ(blocked.entries.size(), 1u);
}

}  // namespace
