// Starting the service: the recent-sessions list and the background warm-up.
// The warm-up creates this program's one ONNX Runtime environment.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/runtime/log.hpp"
#include "native_inference_support.hpp"
#include "src/native_inference.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Each text here leaves the loaded list empty: no file at all, an empty file, an unclosed array, a
// trailing comma and an empty array. With nothing to warm, start must record the derived folders,
// leave the runtime unset and hold no nets, uploads or sessions.
TEST(Start, WithoutAUsableListWarmsNothing) {
  const std::optional<std::string> files[] = {std::nullopt, "", "[", R"([["n",[1,1]],])", "[]"};
  for (const auto& text : files) {
    SCOPED_TRACE(text.value_or("(no file)"));
    TempDir dir;
    if (text) write_text(dir.path() / "recent-sessions.json", *text);
    // The first argument becomes runtime_dir unchanged, while compiled-nets, nets and
    // recent-sessions.json are all placed under the second argument, as the checks below show; no
    // socket URL is set.
    NativeInference service = NativeInference::start(dir.path() / "runtime", dir.path());
    EXPECT_FALSE(service.socket_url.has_value());
    auto locked = service.state->lock();
    const State& state = *locked.guard;
    EXPECT_EQ(state.runtime_dir, dir.path() / "runtime");
    EXPECT_EQ(state.compiled_dir, dir.path() / "compiled-nets");
    EXPECT_EQ(state.nets_dir, dir.path() / "nets");
    EXPECT_EQ(state.recent.path, dir.path() / "recent-sessions.json");
    EXPECT_TRUE(state.recent.entries.empty());
    // The runtime stays empty because only the warm-up creates it, and there was nothing to warm.
    EXPECT_FALSE(state.runtime.has_value());
    EXPECT_TRUE(state.loaded_nets.empty() && state.uploads.empty() && state.sessions.empty());
    // Nothing is created or rewritten at start.
    EXPECT_FALSE(fs::exists(dir.path() / "nets"));
    // A file that existed is still byte for byte what was written, so even an unreadable list is
    // left for a later save to replace.
    if (text) {
      EXPECT_EQ(read_text(dir.path() / "recent-sessions.json"), *text);
    }
  }
}

// Five identical models A to E and a list naming them in that order. Warming follows the list's
// order and each success is remembered at the front with three kept: A, then C, D and E give [E,
// D, C], the list reversed without B and A.
TEST(Start, WarmUpRebuildsTheRecentSessionsInReverseOrder) {
  TempDir dir;
  const Bytes model = fixture("tiny-f32.onnx");
  const fs::path nets = dir.path() / "nets";
  fs::create_directories(nets);
  const auto now = fs::file_time_type::clock::now();
  const std::string names[] = {"A", "B", "C", "D", "E"};
  // Ages in hours: A 10, B 100, C 8, D 7, E 6, so B is the single oldest file.
  for (int i = 0; i < 5; ++i) {
    const fs::path file = nets / (names[i] + ".onnx");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(model.data()),
               static_cast<std::streamsize>(model.size()));
    // B is the oldest: the first read prunes the folder to four networks and drops it.
    fs::last_write_time(file, now - std::chrono::hours(i == 1 ? 100 : 10 - i));
  }
  write_text(dir.path() / "recent-sessions.json",
             R"([["A",[1,5]],["B",[1,5]],["C",[2,5]],["D",[1,3]],["E",[1,5]]])");

  // Capture is installed before start so that messages from the background warm-up are recorded.
  Capture capture;
  NativeInference service = NativeInference::start(dir.path() / "runtime", dir.path());
  const std::string want = R"([{"name":"E","shape":{"batch":1,"board_size":5}},)"
                           R"({"name":"D","shape":{"batch":1,"board_size":3}},)"
                           R"({"name":"C","shape":{"batch":2,"board_size":5}}])";
  // The warm-up runs off this thread, so the test polls until the four sessions A, C, D and E
  // exist.
  ASSERT_TRUE(wait_until(
      [&] {
        auto locked = service.state->lock();
        return locked.guard->sessions.size() == 4;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(read_text(dir.path() / "recent-sessions.json"), want);

  {
    auto locked = service.state->lock();
    State& state = *locked.guard;
    using List = std::vector<RecentSession>;
    EXPECT_EQ(state.recent.entries, (List{{"E", {1, 5}}, {"D", {1, 3}}, {"C", {2, 5}}}));
    // A was built and stays cached even though three later entries pushed it out of the list.
    EXPECT_TRUE(state.sessions.contains({"A", {1, 5}}));
    EXPECT_FALSE(state.loaded_nets.contains("B"));
    EXPECT_TRUE(state.runtime.has_value());
  }
  EXPECT_FALSE(fs::exists(nets / "B.onnx"));
  // One Info message per built session, four in all.
  EXPECT_EQ(capture.messages(Level::Info, kTarget).size(), 4u);
  for (const auto& warn : capture.messages(Level::Warn, kTarget))
    EXPECT_EQ(warn.find("warming"), std::string::npos) << warn;

  // Entries that cannot be warmed: a missing file is skipped silently, the others
  // are logged; the list keeps them all where they were.
  write_text(nets / "junk.onnx", "not a model");
  capture.clear();
  auto before = service.state->lock().guard->recent.entries;
  // Called directly on the running state with its own list: "gone" has no file, "../x" fails the
  // name rule, junk is not a model, D asks for an out-of-range board size and E already has its
  // session.
  native_inference::warm_recent_sessions(*service.state, {{"gone", {1, 5}},
                                                          {"../x", {1, 5}},
                                                          {"junk", {2, 3}},
                                                          {"D", {16, 1073741824}},
                                                          {"E", {1, 5}}});
  std::vector<std::string> warming;
  for (const auto& warn : capture.messages(Level::Warn, kTarget))
    if (warn.starts_with("warming")) warming.push_back(warn);
  EXPECT_EQ(warming,
            (std::vector<std::string>{
                R"(warming ../x NetShape { batch: 1, board_size: 5 }: "../x" is not a net name)",
                "warming junk NetShape { batch: 2, board_size: 3 }: no native backend could run "
                "junk",
                // A shape no request could ask for is not built at all.
                "warming D NetShape { batch: 16, board_size: 1073741824 }: unsupported shape "
                "NetShape { batch: 16, board_size: 1073741824 }"}));
  // Failures are not remembered, and the cached E changes nothing in the list.
  EXPECT_EQ(service.state->lock().guard->recent.entries, before);
  EXPECT_TRUE(capture.messages(Level::Info, kTarget).empty());  // E was cached
}

// The refused shapes probe batch 4096, 65 and 0 and board sizes 20 and 0, beside the ordinary 8 by
// 19 entry.
TEST(Start, WarmUpSkipsAndDropsShapesNoRequestCouldAskFor) {
  TempDir dir;
  const Bytes model = fixture("tiny-f32.onnx");
  fs::create_directories(dir.path() / "nets");
  std::ofstream(dir.path() / "nets" / "n.onnx", std::ios::binary)
      .write(reinterpret_cast<const char*>(model.data()),
             static_cast<std::streamsize>(model.size()));
  // Beside the ordinary batch-8 entry (the control), shapes past each bound a request has.
  const NetShape refused[] = {{4096, 19}, {65, 19}, {0, 19}, {8, 20}, {8, 0}};
  std::string list = R"([["n",[8,19]])";
  for (const auto& shape : refused)
    list += fmt::format(R"(,["n",[{},{}]])", shape.batch, shape.board_size);
  write_text(dir.path() / "recent-sessions.json", list + "]");

  Capture capture;
  NativeInference service = NativeInference::start(dir.path() / "runtime", dir.path());
  std::vector<std::string> want;
  for (const auto& shape : refused)
    want.push_back(fmt::format("warming n {}: unsupported shape {}", debug(shape), debug(shape)));
  std::vector<std::string> warming;
  // Each poll collects the warnings afresh and waits for both the single built session and all
  // five warnings, since the background warm-up may reach them in either order.
  ASSERT_TRUE(wait_until(
      [&] {
        warming.clear();
        for (const auto& warn : capture.messages(Level::Warn, kTarget))
          if (warn.starts_with("warming")) warming.push_back(warn);
        auto locked = service.state->lock();
        return locked.guard->sessions.size() == 1 && warming.size() == want.size();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(warming, want);
  auto locked = service.state->lock();
  const State& state = *locked.guard;
  EXPECT_TRUE(state.sessions.contains({"n", {8, 19}}));
  // The refused shapes are dropped from the list; the file is rewritten in the object form holding
  // only the control entry.
  EXPECT_EQ(state.recent.entries, (std::vector<RecentSession>{{"n", {8, 19}}}));
  EXPECT_EQ(read_text(dir.path() / "recent-sessions.json"),
            R"([{"name":"n","shape":{"batch":8,"board_size":19}}])");
}

}  // namespace
