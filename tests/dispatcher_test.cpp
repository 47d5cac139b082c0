// The command dispatcher: selection by exact name, argument decoding and its
// error texts, managed state, inline against asynchronous answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "framework/ipc/route.hpp"
#include "framework/runtime/panic.hpp"
#include "src/context.hpp"
#include "src/dispatcher.hpp"
#include "support/deadlines.hpp"
#include "support/recorder.hpp"
#include "support/test_app.hpp"

// Stand-ins for the two managed-state types: this program links neither owner.
namespace velmora {
// Holds only a request counter. The fixture's inference body increments it, so a test can tell
// that the very object given to manage() reached the body.
class NativeInference {
 public:
  int requests = 0;
};
// Holds only a connect counter, which the fox_connect body increments. ArgumentErrorsToTheLetter
// checks that it stays at zero whenever decoding fails.
class FoxSockets {
 public:
  int connects = 0;
};
}  // namespace velmora

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Recorder;

// Reports the id parsed from its "__CHANNEL__:<n>" argument. Both sends accept anything and return
// an empty status, so the fox_connect body can log which channel it was handed.
struct FakeChannel : fw::Channel {
  explicit FakeChannel(std::uint32_t id) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  fw::Status send_json(const json&) override { return {}; }
  fw::Status send_binary(std::vector<std::uint8_t>) override { return {}; }
  std::uint32_t id_;
};

// Bodies that record what they were given and succeed.
struct Fixture {
  // Each flag decides whether the matching shared object is registered with the app; passing false
  // lets StateAndWindowArguments reach the "state not managed" error. Every body logs through a
  // lambda capturing this, so the Fixture must outlive any body still running on another thread.
  explicit Fixture(bool manage_inference = true, bool manage_sockets = true)
      : app(std::filesystem::temp_directory_path()) {
    main = app.add_window("main");
    if (manage_inference) app.manage(inference);
    if (manage_sockets) app.manage(sockets);
    auto log = [this](std::string s) {
      std::lock_guard l(mu);
      calls.push_back(std::move(s));
    };
    // The name "missing" yields an empty optional, which comes back as ok:null; any other name
    // yields the string "s3cret".
    bodies.secret_load = [log](std::string name, Done<std::optional<std::string>> done) {
      log("secret_load " + name);
      done(name == "missing" ? std::optional<std::string>() : std::optional<std::string>("s3cret"));
    };
    bodies.secret_save = [log](std::string name, std::string secret, DoneStatus done) {
      log("secret_save " + name + "=" + secret);
      // Only the name "bad" fails. Its error text must come back unchanged after the "err:"
      // prefix, as the success table checks.
      if (name == "bad") return done(fw::Error("storing bad: keyring is locked"));
      done({});
    };
    bodies.secret_forget = [log](std::string name, DoneStatus done) {
      log("secret_forget " + name);
      done({});
    };
    // Receives the managed object as a shared_ptr and bumps its counter, so the count shows the
    // dispatcher passed the registered instance rather than a copy.
    bodies.native_inference_request = [log](std::shared_ptr<NativeInference> s, std::string req,
                                            Done<std::string> done) {
      log("native_inference_request " + req);
      s->requests++;
      done(std::string("reply:") + req);
    };
    // Takes the state by const reference and returns its JSON directly instead of through a done
    // callback, so the dispatcher answers with the returned value.
    bodies.native_inference_transport = [log](const NativeInference&) {
      log("native_inference_transport");
      return json{{"kind", "ipc"}};
    };
    // The channel comes from the request's channel_from decoder, so the logged id is the number
    // after "__CHANNEL__:".
    bodies.fox_connect = [log](std::shared_ptr<FoxSockets> s, std::string host, std::uint16_t port,
                               fw::ChannelPtr ch, Done<std::uint32_t> done) {
      log(fmt::format("fox_connect {}:{} channel {}", host, port, ch->id()));
      s->connects++;
      done(std::uint32_t(7));
    };
    bodies.fox_send = [log](std::shared_ptr<FoxSockets>, FoxSendBody body,
                            std::optional<std::string> sock, std::optional<std::string> cmd,
                            DoneStatus done) {
      // The body is a variant: the json alternative when the call carried JSON args, index 0 (a
      // byte vector) when it carried a raw payload. Absent socket or command headers print as "-".
      std::string what = std::holds_alternative<json>(body)
                             ? "json " + std::get<json>(body).dump()
                             : fmt::format("bytes {}", std::get<0>(body).size());
      log(fmt::format("fox_send {} socket={} command={}", what, sock.value_or("-"),
                      cmd.value_or("-")));
      done({});
    };
    bodies.fox_close = [log](std::shared_ptr<FoxSockets>, std::uint32_t id, DoneStatus done) {
      log(fmt::format("fox_close {}", id));
      done({});
    };
    // Reads panic_record at call time, so a test sets it before dispatching; an empty optional is
    // answered as ok:null.
    bodies.take_native_panic = [this, log]() -> std::optional<std::string> {
      log("take_native_panic");
      return panic_record;
    };
    bodies.request_notification_permission = [log] { log("request_notification_permission"); };
    // Forwards to the test window, so the window's own call log records the change; the window's
    // status becomes the command's answer.
    bodies.set_window_buttons_hidden = [log](const fw::WindowPtr& w, bool hidden) -> fw::Status {
      log(fmt::format("set_window_buttons_hidden {} {}", w->label(), hidden));
      return w->set_buttons_hidden(hidden);
    };
  }

  // Builds a request from the "main" window and webview at the app's origin URL, with a fresh
  // Recorder as responder; tests change fields afterwards for other cases.
  fw::InvokeRequest request(std::string command, json args = json::object()) {
    fw::InvokeRequest r;
    r.command = std::move(command);
    r.window_label = "main";
    r.webview_label = "main";
    r.url = "https://app.velmora.example/";
    r.args = std::move(args);
    r.window = main;
    // Accepts only strings starting with "__CHANNEL__:", which is 12 characters, so substr(12)
    // leaves the id: "__CHANNEL__:9" gives channel 9. Anything else yields "invalid channel
    // value", which the dispatcher wraps in its argument error.
    r.channel_from = [](const json& v) -> fw::Result<fw::ChannelPtr> {
      if (!v.is_string() || v.get<std::string>().rfind("__CHANNEL__:", 0) != 0)
        return fw::Error("invalid channel value");
      return fw::ChannelPtr(
          std::make_shared<FakeChannel>(std::stoul(v.get<std::string>().substr(12))));
    };
    r.responder = std::make_shared<Recorder>();
    return r;
  }

  // Dispatches and waits for the one answer.
  std::string run(fw::InvokeRequest r) {
    auto rec = std::static_pointer_cast<Recorder>(r.responder);
    // A false return means the name did not match and nothing will answer, so waiting would block.
    // The sentinel text makes the comparison fail instead.
    if (!dispatch(app, bodies, r)) return "(not dispatched)";
    std::string answer = rec->wait();
    // taken() lists every answer the Recorder received, so more than one entry means the request
    // was answered twice.
    if (rec->taken().size() != 1) return "answered twice";
    return answer;
  }

  // Copies under the lock because asynchronous bodies append from other threads.
  std::vector<std::string> body_calls() {
    std::lock_guard l(mu);
    return calls;
  }

  testing::TestApp app;
  std::shared_ptr<testing::TestWindow> main;
  std::shared_ptr<NativeInference> inference = std::make_shared<NativeInference>();
  std::shared_ptr<FoxSockets> sockets = std::make_shared<FoxSockets>();
  CommandBodies bodies;
  std::optional<std::string> panic_record;
  std::mutex mu;
  std::vector<std::string> calls;
};

// Each row runs in a fresh Fixture, so body logs and state counters start empty. Answers read
// "ok:" plus the JSON value or "err:" plus the error text.
TEST(Dispatcher, SuccessfulCallsAndTheirAnswers) {
  struct Row {
    const char* command;
    json args;
    const char* answer;
    const char* body_call;
  };
  // The "extra" key shows unknown keys are ignored. Port 65535 and id 4294967295 are the largest
  // values that fit u16 and u32. fox_send with array args takes the whole args value as its JSON
  // body, and without headers both optional strings stay empty.
  const Row rows[] = {
      {"secret_load", {{"name", "k"}}, "ok:\"s3cret\"", "secret_load k"},
      {"secret_load", {{"name", "missing"}}, "ok:null", "secret_load missing"},
      {"secret_save", {{"name", "k"}, {"secret", "v"}, {"extra", 1}}, "ok:null", "secret_save k=v"},
      {"secret_save",
       {{"name", "bad"}, {"secret", "v"}},
       "err:storing bad: keyring is locked",
       "secret_save bad=v"},
      {"secret_forget", {{"name", "k"}}, "ok:null", "secret_forget k"},
      {"native_inference_request",
       {{"request", "AAAA"}},
       "ok:\"reply:AAAA\"",
       "native_inference_request AAAA"},
      {"native_inference_transport", json::object(), "ok:{\"kind\":\"ipc\"}",
       "native_inference_transport"},
      {"fox_connect",
       {{"host", "127.0.0.1"}, {"port", 65535}, {"onEvent", "__CHANNEL__:9"}},
       "ok:7",
       "fox_connect 127.0.0.1:65535 channel 9"},
      {"fox_close", {{"id", 4294967295u}}, "ok:null", "fox_close 4294967295"},
      {"fox_send", json::array({1, 2, 3}), "ok:null", "fox_send json [1,2,3] socket=- command=-"},
      {"take_native_panic", json::object(), "ok:null", "take_native_panic"},
      {"request_notification_permission", json::object(), "ok:null",
       "request_notification_permission"},
      {"set_window_buttons_hidden",
       {{"hidden", true}},
       "ok:null",
       "set_window_buttons_hidden main true"},
  };
  // Tags each expectation with the command so a failing row can be identified.
  for (const auto& row : rows) {
    Fixture f;
    EXPECT_EQ(f.run(f.request(row.command, row.args)), row.answer) << row.command;
    EXPECT_EQ(f.body_calls(), std::vector<std::string>{row.body_call}) << row.command;
  }
}

// Every row must fail during decoding, before any body, window call or socket connect happens. The
// error names the key and the command, then the reason.
TEST(Dispatcher, ArgumentErrorsToTheLetter) {
  struct Row {
    const char* command;
    json args;
    bool raw;
    const char* answer;
  };
  // The rows show several rules. Keys are checked one at a time, and the first bad one is
  // reported. fox_connect with host true and port 70000 reports host, so host is decoded before
  // port. Array args have no keys, so secret_forget reports "missing required key". 70000 and -1
  // are outside u16, 80.5 is rejected as floating point, and 4294967296 is one past the u32
  // maximum.
  const Row rows[] = {
      {"secret_save",
       {{"name", "k"}},
       false,
       "err:invalid args `secret` for command `secret_save`: command secret_save missing "
       "required key secret"},
      {"secret_save",
       {{"secret", "v"}},
       false,
       "err:invalid args `name` for command `secret_save`: command secret_save missing required "
       "key name"},
      {"secret_forget", json::array({"k"}), false,
       "err:invalid args `name` for command `secret_forget`: command secret_forget missing "
       "required key name"},
      {"secret_load",
       {{"name", nullptr}},
       false,
       "err:invalid args `name` for command `secret_load`: invalid type: null, expected a string"},
      {"secret_load",
       {{"name", 5}},
       false,
       "err:invalid args `name` for command `secret_load`: invalid type: integer `5`, expected a "
       "string"},
      {"secret_load", json::object(), true,
       "err:invalid args `name` for command `secret_load`: command secret_load expected a value "
       "for key name but the IPC call used a bytes payload"},
      {"set_window_buttons_hidden",
       {{"hidden", "yes"}},
       false,
       "err:invalid args `hidden` for command `set_window_buttons_hidden`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"set_window_buttons_hidden", json::object(), false,
       "err:invalid args `hidden` for command `set_window_buttons_hidden`: command "
       "set_window_buttons_hidden missing required key hidden"},
      {"set_window_buttons_hidden", json::object(), true,
       "err:invalid args `hidden` for command `set_window_buttons_hidden`: command "
       "set_window_buttons_hidden expected a value for key hidden but the IPC call used a bytes "
       "payload"},
      {"fox_connect",
       {{"host", "127.0.0.1"}, {"port", 70000}, {"onEvent", "__CHANNEL__:1"}},
       false,
       "err:invalid args `port` for command `fox_connect`: invalid value: integer `70000`, "
       "expected u16"},
      {"fox_connect",
       {{"host", "127.0.0.1"}, {"port", -1}, {"onEvent", "__CHANNEL__:1"}},
       false,
       "err:invalid args `port` for command `fox_connect`: invalid value: integer `-1`, expected "
       "u16"},
      {"fox_connect",
       {{"host", "127.0.0.1"}, {"port", 80.5}, {"onEvent", "__CHANNEL__:1"}},
       false,
       "err:invalid args `port` for command `fox_connect`: invalid type: floating point `80.5`, "
       "expected u16"},
      {"fox_connect",
       {{"host", "127.0.0.1"}, {"port", 80}},
       false,
       "err:invalid args `onEvent` for command `fox_connect`: command fox_connect missing "
       "required key onEvent"},
      {"fox_connect",
       {{"host", "127.0.0.1"}, {"port", 80}, {"onEvent", 3}},
       false,
       "err:invalid args `onEvent` for command `fox_connect`: invalid channel value"},
      {"fox_connect",
       {{"host", true}, {"port", 70000}},
       false,
       "err:invalid args `host` for command `fox_connect`: invalid type: boolean `true`, "
       "expected a string"},
      {"fox_close",
       {{"id", 4294967296u}},
       false,
       "err:invalid args `id` for command `fox_close`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"fox_close",
       {{"id", "1"}},
       false,
       "err:invalid args `id` for command `fox_close`: invalid type: string \"1\", expected u32"},
      {"native_inference_request",
       {{"request", json::array()}},
       false,
       "err:invalid args `request` for command `native_inference_request`: invalid type: "
       "sequence, expected a string"},
      {"native_inference_request",
       {{"request", json::object()}},
       false,
       "err:invalid args `request` for command `native_inference_request`: invalid type: map, "
       "expected a string"},
  };
  // A new Fixture per row keeps the empty-log checks independent of earlier rows.
  for (const auto& row : rows) {
    Fixture f;
    auto r = f.request(row.command, row.args);
    // Setting raw makes the call carry a two-byte payload, so a key lookup fails with the "bytes
    // payload" text whatever the JSON args hold.
    if (row.raw) r.raw = std::vector<std::uint8_t>{1, 2};
    EXPECT_EQ(f.run(std::move(r)), row.answer) << row.command << " " << row.args.dump();
    EXPECT_TRUE(f.body_calls().empty()) << row.command;
    EXPECT_TRUE(f.main->calls().empty());
    EXPECT_EQ(f.sockets->connects, 0);
  }
}

// Managed state is checked per command field: inference commands without NativeInference name
// field `inference`, and socket commands without FoxSockets name `sockets`. The socket rows pass
// only {"id":1}, which would fail fox_connect's host key, so the state check comes before argument
// decoding there.
TEST(Dispatcher, StateAndWindowArguments) {
  const char* inference_commands[] = {"native_inference_request", "native_inference_transport"};
  const char* socket_commands[] = {"fox_connect", "fox_send", "fox_close"};
  for (const char* c : inference_commands) {
    Fixture f(false, true);
    EXPECT_EQ(f.run(f.request(c, {{"request", "x"}})),
              fmt::format("err:state not managed for field `inference` on command `{}`. You must "
                          "call `.manage()` before using this command",
                          c));
  }
  for (const char* c : socket_commands) {
    Fixture f(true, false);
    EXPECT_EQ(f.run(f.request(c, {{"id", 1}})),
              fmt::format("err:state not managed for field `sockets` on command `{}`. You must "
                          "call `.manage()` before using this command",
                          c));
    // A missing state answers without entering the body.
    EXPECT_TRUE(f.body_calls().empty());
  }
  // The bodies get the managed objects themselves.
  Fixture f;
  // With both states managed, each body must bump the counter on the Fixture's own object.
  f.run(f.request("native_inference_request", {{"request", "x"}}));
  f.run(f.request("fox_connect", {{"host", "h"}, {"port", 1}, {"onEvent", "__CHANNEL__:1"}}));
  EXPECT_EQ(f.inference->requests, 1);
  EXPECT_EQ(f.sockets->connects, 1);

  // A request without a window is refused with the WebviewWindow error. The following call with
  // hidden false gives "buttons:shown" as the window's only entry, so the refused call never
  // reached the window.
  auto r = f.request("set_window_buttons_hidden", {{"hidden", true}});
  r.window = nullptr;
  EXPECT_EQ(f.run(std::move(r)), "err:current webview is not a WebviewWindow");
  EXPECT_EQ(f.run(f.request("set_window_buttons_hidden", {{"hidden", false}})), "ok:null");
  EXPECT_EQ(f.main->calls(), std::vector<std::string>{"buttons:shown"});
}

// With a raw payload, fox_send gets the 300 bytes as its body. The fox-socket and fox-command
// headers fill the two optional strings verbatim, so "+7" stays text, and other headers are
// ignored.
TEST(Dispatcher, FoxSendTakesTheRawBodyAndHeaders) {
  Fixture f;
  auto r = f.request("fox_send");
  r.raw = std::vector<std::uint8_t>(300, 0xab);
  r.headers = {{"fox-socket", "+7"}, {"fox-command", "1001"}, {"other", "x"}};
  EXPECT_EQ(f.run(std::move(r)), "ok:null");
  EXPECT_EQ(f.body_calls(), std::vector<std::string>{"fox_send bytes 300 socket=+7 command=1001"});
}

// Matching is by exact name: a different case, a trailing space, an empty name, a plugin-style
// name or a near-miss all return false.
TEST(Dispatcher, UnknownNamesAreLeftToTheCaller) {
  Fixture f;
  for (const char* name : {"Secret_load", "secret_load ", "nn_echo", "native_inference_endpoint",
                           "plugin:window|close", ""}) {
    auto r = f.request(name, {{"name", "k"}});
    auto rec = std::static_pointer_cast<Recorder>(r.responder);
    // A false result must leave command, args and responder as they were, and must give no answer,
    // so the caller can still route the request elsewhere.
    EXPECT_FALSE(dispatch(f.app, f.bodies, r)) << name;
    EXPECT_EQ(r.command, name);
    EXPECT_NE(r.responder, nullptr);
    EXPECT_EQ(r.args, (json{{"name", "k"}}));
    EXPECT_TRUE(rec->taken().empty());
  }
  EXPECT_TRUE(f.body_calls().empty());
}

// For these three commands the answer is recorded before dispatch returns, so taken() already
// holds one answer with no waiting. Replacing the notification body to record its thread drops its
// log line, which is why only two body calls appear.
TEST(Dispatcher, InlineCommandsAnswerBeforeReturningOnTheCallingThread) {
  Fixture f;
  f.panic_record = "panicked at src/x.cpp:1:1: boom";
  std::thread::id body_thread;
  // Captures by reference; the body thread id is compared with this thread below.
  f.bodies.request_notification_permission = [&] { body_thread = std::this_thread::get_id(); };
  for (const char* c :
       {"take_native_panic", "request_notification_permission", "set_window_buttons_hidden"}) {
    auto r = f.request(c, {{"hidden", true}});
    auto rec = std::static_pointer_cast<Recorder>(r.responder);
    ASSERT_TRUE(dispatch(f.app, f.bodies, r));
    EXPECT_EQ(rec->taken().size(), 1u) << c;
  }
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(f.body_calls(),
            (std::vector<std::string>{"take_native_panic", "set_window_buttons_hidden main true"}));
}

// secret_forget runs off the calling thread. The body reports its thread, then blocks until
// released, which shows dispatch returned with no answer given.
TEST(Dispatcher, AsynchronousCommandsAnswerLaterFromATask) {
  Fixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  // released is a shared_future copied into the lambda, so the body waits on its own handle to the
  // promise's state.
  f.bodies.secret_forget = [&, released](std::string, DoneStatus done) {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
    done({});
  };
  auto r = f.request("secret_forget", {{"name", "k"}});
  auto rec = std::static_pointer_cast<Recorder>(r.responder);
  ASSERT_TRUE(dispatch(f.app, f.bodies, r));
  // The body is blocked: dispatch has returned without an answer.
  auto started = ran_on.get_future();
  // Waits for the body to start before checking, so an empty taken() means no answer yet, not a
  // body that has not run.
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_NE(started.get(), std::this_thread::get_id());
  EXPECT_TRUE(rec->taken().empty());
  // Unblocks the body, after which its done({}) becomes the ok:null answer.
  release.set_value();
  EXPECT_EQ(rec->wait(), "ok:null");
}

// Each body waits up to 5 s until both calls are inside. If dispatch ran them one after another,
// the first would time out and answer "alone", failing the expectations.
TEST(Dispatcher, ConcurrentCallsRunAsSeparateTasks) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  // The mutex, condition variable and counter are shared by both calls, so they meet only if they
  // run concurrently.
  f.bodies.native_inference_request = [&](std::shared_ptr<NativeInference>, std::string req,
                                          Done<std::string> done) {
    std::unique_lock l(m);
    ++inside;
    cv.notify_all();
    // Both calls must be in their bodies at once for either to finish.
    bool both = cv.wait_for(l, 5s, [&] { return inside == 2; });
    l.unlock();
    done(both ? req : std::string("alone"));
  };
  auto a = f.request("native_inference_request", {{"request", "a"}});
  auto b = f.request("native_inference_request", {{"request", "b"}});
  auto ra = std::static_pointer_cast<Recorder>(a.responder);
  auto rb = std::static_pointer_cast<Recorder>(b.responder);
  ASSERT_TRUE(dispatch(f.app, f.bodies, a));
  ASSERT_TRUE(dispatch(f.app, f.bodies, b));
  EXPECT_EQ(ra->wait(), "ok:\"a\"");
  EXPECT_EQ(rb->wait(), "ok:\"b\"");
}

// A task that panics (or throws) before answering still answers, with the
// panic, after the panic hook ran; a body's later answers are dropped.
TEST(Dispatcher, PanickingTasksAnswerOnce) {
  std::mutex hook_mu;
  std::vector<std::string> hooked;
  // The hook is process-wide, so the previous one is saved and restored at the end. The
  // replacement records each panic's text, or "(no text)" when the payload has none, as with throw
  // 42.
  fw::PanicHook previous = fw::take_hook();
  fw::set_hook([&](const fw::PanicInfo& info) {
    std::lock_guard l(hook_mu);
    hooked.push_back(info.has_text ? info.message : "(no text)");
  });
  struct Row {
    const char* name;
    std::function<void(DoneStatus)> body;
    const char* answer;  // a regular expression; "(\\d+)" stands for the task id
    std::vector<std::string> hooks;
  };
  // A std::exception message counts as panic text, with its quotes escaped in the answer. A thrown
  // int gives no message. An answer given before a panic stands, but the hook still runs. A second
  // answer is dropped without any panic.
  const Row rows[] = {
      {"panic",
       [](DoneStatus) { fw::panic("keyring gone"); },
       R"(err:task (\d+) panicked with message "keyring gone")",
       {"keyring gone"}},
      {"exception",
       [](DoneStatus) { throw std::runtime_error("bad \"state\""); },
       R"(err:task (\d+) panicked with message "bad \\"state\\"")",
       {"bad \"state\""}},
      {"not an exception",
       [](DoneStatus) { throw 42; },
       R"(err:task (\d+) panicked)",
       {"(no text)"}},
      {"answered, then panicked",
       [](DoneStatus done) {
         done({});
         fw::panic("after the answer");
       },
       "ok:null",
       {"after the answer"}},
      {"answered twice",
       [](DoneStatus done) {
         done(fw::Error("first"));
         done({});
       },
       "err:first",
       {}},
  };
  std::set<std::string> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard l(hook_mu);
      hooked.clear();
    }
    Fixture f;
    // Wraps the row's body so it runs as the secret_forget body on the dispatcher's task.
    f.bodies.secret_forget = [body = row.body](std::string, DoneStatus done) { body(done); };
    auto r = f.request("secret_forget", {{"name", "k"}});
    auto rec = std::static_pointer_cast<Recorder>(r.responder);
    ASSERT_TRUE(dispatch(f.app, f.bodies, r));
    std::string answer = rec->wait();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m, std::regex(row.answer))) << answer;
    // Only the three rows whose pattern has a capture group produce a task id. The "ok:null" and
    // "err:first" patterns have none, so m holds just the whole match.
    if (m.size() > 1) ids.insert(m[1]);
    // The task is over once it holds no reference to the responder.
    auto deadline = std::chrono::steady_clock::now() + 5s * testing::kDeadlineScale;
    while (rec.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rec.use_count(), 1);
    EXPECT_EQ(rec->taken().size(), 1u);
    std::lock_guard l(hook_mu);
    EXPECT_EQ(hooked, row.hooks);
  }
  // Three ids in a set of size 3 means each task got its own id, and none of them is "0".
  EXPECT_EQ(ids.size(), 3u);  // a distinct id per task
  EXPECT_EQ(ids.count("0"), 0u);
  fw::set_hook(std::move(previous));
}

// The whole road with the real grant table: the check answers before the
// dispatcher sees anything.
TEST(Dispatcher, BehindThePermissionCheck) {
  Fixture f;
  // Replaces the test context with the program's own, which brings the real grant table used by
  // the permission check.
  f.app.mutable_context() = run_inner({});
  // The router puts the permission check in front of the dispatcher's invoke handler, sharing one
  // const copy of the fixture's bodies.
  fw::Router router(f.app, invoke_handler(f.app, std::make_shared<const CommandBodies>(f.bodies)));
  struct Row {
    const char* command;
    const char* window;
    const char* url;
    json args;
    const char* answer;
  };
  // Refusals come from the window label ("popup-0"), the origin, or a name missing from the grant
  // table; a case-changed name is refused too. Names the dispatcher would pass on are stopped here
  // with the ACL text. An allowed secret_save with a missing key gets past the check and fails in
  // argument decoding.
  const Row rows[] = {
      {"secret_load", "main", "https://app.velmora.example/", {{"name", "k"}}, "ok:\"s3cret\""},
      {"secret_load",
       "popup-0",
       "https://app.velmora.example/",
       {{"name", "k"}},
       "err:Command secret_load not allowed by ACL"},
      {"fox_connect",
       "main",
       "https://other.example/",
       {},
       "err:Command fox_connect not allowed by ACL"},
      {"nn_echo",
       "main",
       "https://app.velmora.example/",
       {},
       "err:Command nn_echo not allowed by ACL"},
      {"native_inference_endpoint",
       "main",
       "https://app.velmora.example/",
       {},
       "err:Command native_inference_endpoint not allowed by ACL"},
      {"SECRET_LOAD",
       "main",
       "https://app.velmora.example/",
       {},
       "err:Command SECRET_LOAD not allowed by ACL"},
      {"secret_save",
       "main",
       "https://app.velmora.example/",
       {{"name", "k"}},
       "err:invalid args `secret` for command `secret_save`: command secret_save missing required "
       "key secret"},
  };
  for (const auto& row : rows) {
    // A row written with {} leaves args as JSON null, so it is replaced by an empty object.
    auto r = f.request(row.command, row.args.is_null() ? json::object() : row.args);
    r.window_label = r.webview_label = row.window;
    r.url = row.url;
    auto rec = std::static_pointer_cast<Recorder>(r.responder);
    router.handle(r);
    EXPECT_EQ(rec->wait(), row.answer) << row.command;
  }
  // Only the allowed secret_load ran a body; the secret_save failed while decoding its arguments.
  EXPECT_EQ(f.body_calls(), std::vector<std::string>{"secret_load k"});
}

}  // namespace
}  // namespace velmora
