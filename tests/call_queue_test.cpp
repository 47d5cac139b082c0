// The road of a page call from its request line to the dispatcher, as the
// scheme handler takes it: the grant check before the body is opened, the
// body read on the main loop a chunk at a time, parsed (off the main thread
// when large), and the calls of one web view dispatched in their order.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "framework/ipc/route.hpp"
#include "framework/webview/gtk/gtk_calls.hpp"
#include "src/context.hpp"
#include "support/recorder.hpp"
#include "support/test_app.hpp"

// A memory stream that notes each read of its body: the bytes asked for and
// how many turns the main loop had made by then; it can fail its reads from
// a given one on.
namespace {

struct ReadLog {
  std::vector<gsize> asked;
  std::vector<unsigned> turns;
  int fail_from = -1;  // the read that fails first; -1 for none
};
unsigned g_turns = 0;

struct TestBodyStream {
  GMemoryInputStream parent;
  ReadLog* log;
};
struct TestBodyStreamClass {
  GMemoryInputStreamClass parent_class;
};

G_DEFINE_TYPE(TestBodyStream, test_body_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize test_body_stream_read(GInputStream* stream, void* buffer, gsize count,
                             GCancellable* cancellable, GError** error) {
  ReadLog* log = reinterpret_cast<TestBodyStream*>(stream)->log;
  log->asked.push_back(count);
  log->turns.push_back(g_turns);
  if (log->fail_from >= 0 && int(log->asked.size()) > log->fail_from) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the page went away");
    return -1;
  }
  return G_INPUT_STREAM_CLASS(test_body_stream_parent_class)
      ->read_fn(stream, buffer, count, cancellable, error);
}

void test_body_stream_class_init(TestBodyStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = test_body_stream_read;
}

void test_body_stream_init(TestBodyStream*) {}

GInputStream* body_stream(const std::string& text, ReadLog* log) {
  auto* stream = G_INPUT_STREAM(g_object_new(test_body_stream_get_type(), nullptr));
  reinterpret_cast<TestBodyStream*>(stream)->log = log;
  g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), g_memdup2(text.data(), text.size()),
                                 gssize(text.size()), g_free);
  return stream;
}

}  // namespace

namespace velmora {
namespace {

using fw::InvokeRequest;
using fw::gtk::CallQueue;
using testing::Recorder;

constexpr const char* kPage = "https://app.velmora.example/index.html";

// The real grant table and road; the handler stands where the dispatcher
// does and notes what reaches it.
struct Road {
  testing::TestApp app{std::filesystem::temp_directory_path()};
  std::vector<std::string> dispatched;  // "command body-size" in dispatch order
  std::vector<unsigned> dispatch_turns;
  std::optional<fw::Router> router;
  fw::IpcEntry entry;
  std::uint64_t page = 0;  // the page the calls are admitted under

  Road() {
    app.mutable_context() = run_inner({});
    router.emplace(app, [this](InvokeRequest& r) {
      std::string what = r.command;
      if (r.raw) what += " raw:" + std::to_string(r.raw->size());
      if (r.args.is_object() && r.args.contains("payload"))
        what +=
            " payload:" + std::to_string(r.args["payload"].get_ref<const std::string&>().size());
      dispatched.push_back(what);
      dispatch_turns.push_back(g_turns);
      r.responder->resolve(nullptr);
      return true;
    });
    entry.admit = [this](fw::AppHandle&, InvokeRequest& r) { return router->admit(r); };
    entry.dispatch = [this](fw::AppHandle&, InvokeRequest& r) { router->dispatch(r); };
  }

  // Sends one call; the body is opened only when asked for.
  std::shared_ptr<Recorder> send(CallQueue& queue, std::string command, std::string window,
                                 const std::string* body, ReadLog* log, bool json = true,
                                 bool* opened = nullptr) {
    InvokeRequest r;
    r.command = std::move(command);
    r.window_label = r.webview_label = std::move(window);
    r.url = kPage;
    r.page = page;
    if (json) r.headers["content-type"] = "application/json";
    auto answers = std::make_shared<Recorder>();
    r.responder = answers;
    fw::gtk::admit_and_queue(app, entry, queue, std::move(r), [&]() -> GInputStream* {
      if (opened) *opened = true;
      return body ? body_stream(*body, log) : nullptr;
    });
    return answers;
  }
};

// Counts the turns of the main loop from its making: an idle source, made
// before the calls are sent so that each turn counts before their reads run.
struct TurnCounter {
  guint source = g_idle_add(
      [](gpointer) -> gboolean {
        ++g_turns;
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  ~TurnCounter() { g_source_remove(source); }
};

// Turns the main loop until `done` or `turns` turns; a turn that finds
// nothing to do waits for a source (an off-thread parse posts its result
// back as one).
template <class Done>
void turn_until(Done done, unsigned turns = 1'000'000) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60 * testing::kDeadlineScale);
  for (unsigned i = 0; i < turns && !done() && std::chrono::steady_clock::now() < give_up; ++i)
    g_main_context_iteration(nullptr, TRUE);
}

std::string args_with_payload(std::size_t n) {
  return R"({"event":"e","payload":")" + std::string(n, 'p') + R"("})";
}

TEST(CallQueue, ARefusedCallIsAnsweredAtOnceAndItsBodyNeverOpened) {
  Road road;
  TurnCounter counter;
  auto popup = std::make_shared<CallQueue>();
  const std::string body = args_with_payload(1 << 20);
  ReadLog log;
  bool opened = false;
  auto answers = road.send(*popup, "take_native_panic", "popup-0", &body, &log, true, &opened);
  // Answered before the main loop turned once.
  EXPECT_EQ(answers->taken(),
            std::vector<std::string>{"err:Command take_native_panic not allowed by ACL"});
  EXPECT_FALSE(opened);
  EXPECT_EQ(popup->waiting(), 0u);
  turn_until([] { return false; }, 100);
  EXPECT_TRUE(log.asked.empty());
  EXPECT_TRUE(road.dispatched.empty());
  EXPECT_EQ(answers->taken().size(), 1u);
}

TEST(CallQueue, CallsOfAWebViewAreDispatchedInTheirOrderWhateverTheirBodies) {
  Road road;
  TurnCounter counter;
  auto main = std::make_shared<CallQueue>();
  const std::string large = args_with_payload(5 << 20);  // parsed off the main thread
  const std::string small = args_with_payload(10);
  const std::string raw(3 << 20, '\x01');
  const std::string bad = R"({"event":)";
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  ReadLog logs[8];
  std::vector<std::shared_ptr<Recorder>> answers = {
      road.send(*main, "secret_save", "main", &large, &logs[0]),
      road.send(*main, "take_native_panic", "main", &small, &logs[1]),
      road.send(*main, "nn_echo", "main", &small, &logs[2]),
      road.send(*main, "secret_load", "main", &deep, &logs[3]),
      road.send(*main, "secret_forget", "main", &bad, &logs[4]),
      road.send(*main, "fox_send", "main", &raw, &logs[5], false),
      road.send(*main, "request_notification_permission", "main", nullptr, nullptr, false),
      road.send(*main, "secret_load", "main", &small, &logs[7]),
  };
  // The refusal does not wait for the calls before it.
  EXPECT_EQ(answers[2]->taken(),
            std::vector<std::string>{"err:Command nn_echo not allowed by ACL"});
  turn_until([&] { return main->waiting() == 0; });
  ASSERT_EQ(main->waiting(), 0u);

  EXPECT_EQ(road.dispatched, (std::vector<std::string>{
                                 "secret_save payload:5242880",
                                 "take_native_panic payload:10",
                                 "fox_send raw:3145728",
                                 "request_notification_permission raw:0",
                                 "secret_load payload:10",
                             }));
  const std::vector<std::string> want = {
      "ok:null",
      "ok:null",
      "err:Command nn_echo not allowed by ACL",
      "err:the arguments of secret_load are nested too deeply",
      "err:the arguments of secret_forget are not valid JSON",
      "ok:null",
      "ok:null",
      "ok:null",
  };
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(answers[i]->taken(), std::vector<std::string>{want[i]}) << "call " << i;
  EXPECT_TRUE(logs[2].asked.empty());
}

TEST(CallQueue, ALargeBodyIsReadInChunksWhileTheMainLoopAndOtherWebViewsGoOn) {
  Road road;
  TurnCounter counter;
  auto popup = std::make_shared<CallQueue>();
  auto main = std::make_shared<CallQueue>();
  const std::string large = args_with_payload(8 << 20);
  const std::string small = args_with_payload(100);
  ReadLog large_log, small_log[3];
  // The pop-up may close itself; its call's body is read like any other.
  auto large_answer = road.send(*popup, "plugin:window|close", "popup-0", &large, &large_log);
  for (auto& log : small_log) road.send(*main, "take_native_panic", "main", &small, &log);
  turn_until([&] { return popup->waiting() == 0 && main->waiting() == 0; });

  // The main window's calls were dispatched while the pop-up's body was read.
  EXPECT_EQ(road.dispatched, std::vector<std::string>(3, "take_native_panic payload:100"));
  ASSERT_FALSE(large_log.turns.empty());
  for (unsigned turn : road.dispatch_turns) EXPECT_LT(turn, large_log.turns.back());
  EXPECT_EQ(large_answer->taken(),
            std::vector<std::string>{"err:Command plugin:window|close not found"});
  // Read a chunk per turn, none larger than a chunk. The first is read when
  // the call arrives, and the read of the second starts there too.
  ASSERT_GT(large_log.asked.size(), large.size() / fw::gtk::kBodyChunk);
  for (std::size_t i = 0; i < large_log.asked.size(); ++i) {
    EXPECT_LE(large_log.asked[i], fw::gtk::kBodyChunk);
    if (i > 1) {
      EXPECT_GT(large_log.turns[i], large_log.turns[i - 1]) << "read " << i;
    }
  }
}

TEST(CallQueue, ABodyThatCannotBeReadIsAnsweredAndTheNextCallGoesOn) {
  Road road;
  TurnCounter counter;
  auto main = std::make_shared<CallQueue>();
  const std::string body = args_with_payload(1 << 20);
  ReadLog failing, fine;
  failing.fail_from = 2;
  auto first = road.send(*main, "secret_save", "main", &body, &failing);
  auto second = road.send(*main, "take_native_panic", "main", &body, &fine);
  turn_until([&] { return main->waiting() == 0; });
  EXPECT_EQ(first->taken(),
            std::vector<std::string>{"err:the arguments of secret_save could not be read"});
  EXPECT_EQ(failing.asked.size(), 3u);
  EXPECT_EQ(second->taken(), std::vector<std::string>{"ok:null"});
  EXPECT_EQ(road.dispatched, std::vector<std::string>{"take_native_panic payload:1048576"});
}

// The page navigates while its calls wait (a listen behind a large body): the
// calls it made are answered, and none reaches the dispatcher, whether its
// body was still being read or could no longer be read; the new page's calls
// go on.
TEST(CallQueue, CallsOfAReplacedPageAreDispatchedNever) {
  Road road;
  TurnCounter counter;
  auto main = std::make_shared<CallQueue>();
  main->new_page(1);
  road.page = 1;
  const std::string large = args_with_payload(8 << 20);
  const std::string listen = R"({"event":"deep-link://new-url","handler":1})";
  ReadLog logs[5];
  logs[2].fail_from = 2;  // the engine drops the old page's requests
  std::vector<std::shared_ptr<Recorder>> answers = {
      road.send(*main, "secret_save", "main", &large, &logs[0]),
      road.send(*main, "plugin:event|listen", "main", &listen, &logs[1]),
      road.send(*main, "secret_save", "main", &large, &logs[2]),
      road.send(*main, "plugin:event|listen", "main", &listen, &logs[3]),
  };
  EXPECT_EQ(main->waiting(), 4u);
  main->new_page(2);
  road.page = 2;
  answers.push_back(road.send(*main, "take_native_panic", "main", &listen, &logs[4]));
  turn_until([&] { return main->waiting() == 0; });
  ASSERT_EQ(main->waiting(), 0u);

  EXPECT_EQ(road.dispatched, std::vector<std::string>{"take_native_panic"});
  const std::string gone = std::string("err:") + fw::kPageGone;
  const std::vector<std::string> want = {
      gone, gone, "err:the arguments of secret_save could not be read", gone, "ok:null"};
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(answers[i]->taken(), std::vector<std::string>{want[i]}) << "call " << i;
}

}  // namespace
}  // namespace velmora
