/*
 * Tests notification permission requests and the notification plugin against a real dbus-daemon,
 * or against a centre that only records requests. PrivateBus forks a daemon that listens on a
 * socket in a temporary directory. FakeNotificationServer joins that bus from its own thread and
 * GLib main loop, claims the notifications name, records Notify calls and holds GetCapabilities
 * calls until the test releases them. Each test installs a centre with
 * set_current_notification_center, and TearDown clears it. Results are read from log records under
 * kTarget, or through invoke, which waits for a RecordingResponder to be resolved or rejected.
 */
#include "src/notifications.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/platform/notification_center.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/runtime/log.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace flog = fw::log;
using fw::platform::DbusNotificationCenter;
using fw::platform::NotificationCenter;

// Capture queries filter on this target, so records from other targets never count towards the
// expected answers.
constexpr char kTarget[] = "velmora_lib::notifications";

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred) {
  // Polls every 5 ms for at most 15 s and returns false on timeout instead of failing, so each
  // caller decides whether a timeout is fatal.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A private message bus without service activation, so a name nobody owns
// stays unowned.
class PrivateBus {
 public:
  PrivateBus() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable string
    // passed through data().
    std::string tmpl = (fs::temp_directory_path() / "velmora-bus-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::path config = dir_ / "bus.conf";
    // The daemon listens only on dir_/bus, and its policy lets any connection own any name and
    // send anywhere, so the fake server can claim the notifications name.
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
        << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // Built from the same path as the listen element, so clients reach exactly this daemon.
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The child runs dbus-daemon in the foreground, so pid_ is the daemon itself and the
    // destructor's SIGTERM reaches it; if exec fails, _exit(127) keeps the child from continuing
    // into the test.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
               ("--config-file=" + config.string()).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket file appears once the daemon listens; if exec failed it never appears and up_
    // stays false after the 15 s wait.
    up_ = eventually([&] { return fs::exists(dir_ / "bus"); });
  }
  ~PrivateBus() {
    // Only the parent of a successful fork holds a positive pid; the daemon is reaped before its
    // directory and socket are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // Uses the error_code overload so a failed removal cannot throw out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool up() const { return up_; }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// A notification server on the bus: answers GetCapabilities when the test
// lets it, from its own thread and main loop.
class FakeNotificationServer {
 public:
  // Blocks until run() sets ready_ or failed_, for at most 15 s; callers must check ready(), since
  // a timeout returns silently.
  explicit FakeNotificationServer(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(15), [&] { return ready_ || failed_; });
  }
  ~FakeNotificationServer() {
    // Runs once the server's loop iterates, so it works even before the loop starts.
    if (loop_) {
      // The quit callback runs on the server thread because the source is attached to ctx_, the
      // context that thread iterates.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, ctx_);
      g_source_unref(quit);
    }
    // Joins before unreferencing, because run() uses loop_ and ctx_ until it returns.
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Answers every held call.
  void answer_all() {
    std::lock_guard lock(mu_);
    // Each held invocation is answered with the capabilities body and sound; returning a value
    // consumes the invocation, so the pointers are dropped afterwards.
    for (auto* inv : held_) {
      const gchar* caps[] = {"body", "sound", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    }
    held_.clear();
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    // self is the this pointer passed to g_dbus_connection_register_object in run().
    auto* s = static_cast<FakeNotificationServer*>(self);
    // Notify records "app|summary|body" from arguments 0, 3 and 4 of the declared signature and
    // replies with the u value 7.
    if (std::string(method) == "Notify") {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      std::lock_guard lock(s->mu_);
      s->shown_.push_back(std::string(app) + "|" + summary + "|" + body);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
      return;
    }
    // answer_at_once_ is atomic because the test sets it on its own thread while this handler runs
    // on the server thread.
    if (s->answer_at_once_ && std::string(method) == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    }
    // Any method other than Notify and GetCapabilities is rejected with NotSupported.
    if (std::string(method) != "GetCapabilities") {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported",
                                                 "not supported");
      return;
    }
    // A held GetCapabilities call stays unanswered, so its caller waits until answer_all() runs,
    // either from the test or at shutdown.
    std::lock_guard lock(s->mu_);
    s->held_.push_back(inv);
  }

  void run(const std::string& address) {
    // Pushing a new context as the thread default makes the connection dispatch its calls on this
    // thread's loop instead of the global default context.
    GMainContext* ctx = ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    // The flags make GDBus authenticate as a client and register with the bus, which is needed
    // before it can own a name.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    // Only method calls are handled; the property callbacks are null.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so no call routed to the name can
    // arrive before a handler exists.
    bool ok = conn && g_dbus_connection_register_object(conn, fw::platform::kNotificationsPath,
                                                        node->interfaces[0], &vtable, this, nullptr,
                                                        &err) != 0;
    if (ok) {
      // Any reply to RequestName counts as success here; the returned value is not inspected.
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", fw::platform::kNotificationsName, 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    if (err) g_error_free(err);
    // loop_ is created before readiness is signalled, so once the constructor returns the
    // destructor always finds it.
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      (ok ? ready_ : failed_) = true;
    }
    cv_.notify_all();
    // On failure the loop never runs and the thread goes straight to cleanup.
    if (ok) g_main_loop_run(loop_);
    // Answers calls still held when the loop quits, so clients waiting on GetCapabilities get a
    // reply before the connection closes.
    answer_all();
    if (conn) {
      // Flushing sends those final replies before the connection is closed.
      g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GMainContext* ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, failed_ = false;
  // Held invocations stay owned here until answer_all() returns a value for them.
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<std::string> shown_;

 public:
  // Answers GetCapabilities without waiting for the test.
  std::atomic<bool> answer_at_once_{false};
  // Returns a copy taken under the lock, so callers can read it while the server keeps appending.
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
};

class NotificationPermission : public ::testing::Test {
 protected:
  // Clears the process-wide centre so a test's centre, and the bus it points at, cannot reach the
  // next test.
  void TearDown() override { fw::platform::set_current_notification_center(nullptr); }

  // The records of the notifications module, once there are `count` of them.
  std::vector<std::string> answers(const flog::Capture& capture, std::size_t count) {
    // The result of eventually is ignored: on timeout the current records are returned and the
    // caller's EXPECT reports the shortfall.
    eventually([&] { return capture.messages(flog::Level::Info, kTarget).size() >= count; });
    return capture.messages(flog::Level::Info, kTarget);
  }
};

// Two requests must each return before the server answers, and each must log its result only once
// the held answer arrives.
TEST_F(NotificationPermission, AnswersAtOnceAndLogsTheServersAnswerLater) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  fw::platform::set_current_notification_center(
      std::make_shared<DbusNotificationCenter>(bus.address()));

  flog::Capture capture(flog::LevelFilter::Info);
  notifications::request_notification_permission();
  notifications::request_notification_permission();
  // Both calls have returned while the server still holds its answers.
  ASSERT_TRUE(eventually([&] { return server.pending() == 2; }));
  EXPECT_TRUE(capture.messages(flog::Level::Info, kTarget).empty());

  server.answer_all();
  EXPECT_EQ(answers(capture, 2),
            std::vector<std::string>(2, "notification permission granted: true"));
  // entries() spans every target, so this also shows that nothing else was logged.
  EXPECT_EQ(capture.entries().size(), 2u);
}

// Covers a name nobody owns on a bus that cannot activate services, and a socket path with no
// daemon behind it; both cases must log a refusal.
TEST_F(NotificationPermission, NoServerMeansNotGranted) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  struct Case {
    std::string name;
    std::string address;
  };
  const Case cases[] = {
      {"nobody owns the name", bus.address()},
      {"no bus at all", "unix:path=" + (fs::temp_directory_path() / "velmora-no-bus").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw::platform::set_current_notification_center(
        std::make_shared<DbusNotificationCenter>(c.address));
    flog::Capture capture(flog::LevelFilter::Info);
    notifications::request_notification_permission();
    EXPECT_EQ(answers(capture, 1),
              std::vector<std::string>{"notification permission granted: false"});
  }
}

// A centre that records the request and answers when told.
class RecordingCenter : public NotificationCenter {
 public:
  // Stores the options and the completion unanswered; the test calls each completion itself, on
  // its own thread.
  void request_authorization(unsigned options, Completion done) override {
    std::lock_guard lock(mu);
    requests.emplace_back(options, std::move(done));
  }
  std::mutex mu;
  std::vector<std::pair<unsigned, Completion>> requests;
};

// Checks the requested option bits and that the result is logged only at Info, with a failure's
// reason text left out of the record.
TEST_F(NotificationPermission, AsksForAlertsAndSoundsAndLogsOnlyAtInfo) {
  auto center = std::make_shared<RecordingCenter>();
  fw::platform::set_current_notification_center(center);
  {
    flog::Capture capture(flog::LevelFilter::Warn);
    notifications::request_notification_permission();
    ASSERT_EQ(center->requests.size(), 1u);
    EXPECT_EQ(center->requests[0].first, fw::platform::kNotifyAlert | fw::platform::kNotifySound);
    // Completing on the test thread logs an Info record, which the Warn-level capture drops.
    center->requests[0].second(true, std::nullopt);
    EXPECT_TRUE(capture.entries().empty());  // the program's level keeps Info out
  }
  flog::Capture capture(flog::LevelFilter::Info);
  notifications::request_notification_permission();
  ASSERT_EQ(center->requests.size(), 2u);
  // The refusal's text is not part of the logged message, which carries only the granted flag.
  center->requests[1].second(false, std::string("the user said no"));
  EXPECT_EQ(capture.messages(flog::Level::Info, kTarget),
            std::vector<std::string>{"notification permission granted: false"});
}

// The notification plugin's commands, answered through a recording responder.
struct Answer {
  // resolve or reject may run on another thread, so both fields are written and read under mu.
  std::mutex mu;
  std::optional<nlohmann::json> resolved;
  std::optional<std::string> rejected;
};
struct RecordingResponder : fw::Responder {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  void resolve(nlohmann::json v) override {
    std::lock_guard lock(answer->mu);
    answer->resolved = std::move(v);
  }
  void reject(std::string t) override {
    std::lock_guard lock(answer->mu);
    answer->rejected = std::move(t);
  }
};

// Runs one command; "ok:<json>" or "err:<text>".
std::string invoke(fw::Plugin& plugin, testing::TestApp& app, const std::string& command,
                   nlohmann::json args = nlohmann::json::object()) {
  // The request names the command with the plugin prefix, while plugin.invoke gets the bare
  // command.
  auto responder = std::make_shared<RecordingResponder>();
  fw::InvokeRequest req;
  req.command = "plugin:notification|" + command;
  req.args = std::move(args);
  req.responder = responder;
  // invoke returns false for a command the plugin does not know, reported as "unknown" without
  // waiting.
  if (!plugin.invoke(app, command, req)) return "unknown";
  auto answer = responder->answer;
  // Waits up to 15 s; if neither field is set by then, the result is "no answer".
  eventually([&] {
    std::lock_guard lock(answer->mu);
    return answer->resolved || answer->rejected;
  });
  std::lock_guard lock(answer->mu);
  if (answer->resolved) return "ok:" + answer->resolved->dump();
  if (answer->rejected) return "err:" + *answer->rejected;
  return "no answer";
}

// Drives the plugin first with no server on the bus, then with a server that answers at once.
TEST(NotificationPlugin, ShowsNotificationsAndTellsThePermission) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  testing::TestApp app(fs::temp_directory_path());
  auto plugin =
      fw::plugins::notification::init(std::make_shared<DbusNotificationCenter>(bus.address()));

  // No server yet.
  EXPECT_EQ(invoke(*plugin, app, "is_permission_granted"), "ok:false");
  EXPECT_EQ(invoke(*plugin, app, "permission_state"), R"(ok:"denied")");
  EXPECT_TRUE(invoke(*plugin, app, "notify", {{"options", {{"title", "t"}}}}).starts_with("err:"));

  FakeNotificationServer server(bus.address());
  ASSERT_TRUE(server.ready());
  // Set before these calls so capability queries are answered at once instead of being held.
  server.answer_at_once_ = true;
  EXPECT_EQ(invoke(*plugin, app, "is_permission_granted"), "ok:true");
  EXPECT_EQ(invoke(*plugin, app, "request_permission"), R"(ok:"granted")");
  EXPECT_EQ(invoke(*plugin, app, "permission_state"), R"(ok:"granted")");
  EXPECT_EQ(invoke(*plugin, app, "check_permissions"), R"(ok:{"display":"granted"})");
  EXPECT_EQ(
      invoke(*plugin, app, "notify", {{"options", {{"title", "Game"}, {"body", "Your move"}}}}),
      "ok:null");
  EXPECT_EQ(invoke(*plugin, app, "show", {{"title", "Hi"}}), "ok:null");
  // The plugin supplies "Velmora" as the app name; show without a body leaves an empty field after
  // the last bar.
  EXPECT_EQ(server.shown(), (std::vector<std::string>{"Velmora|Game|Your move", "Velmora|Hi|"}));

  // Argument type errors are rejections that name the command and the options argument, and
  // nothing further reaches the server.
  EXPECT_EQ(invoke(*plugin, app, "notify", {{"options", 5}}),
            "err:invalid args `options` for command `notify`: invalid type: integer `5`, "
            "expected a map");
  EXPECT_EQ(invoke(*plugin, app, "show", {{"title", "Hi"}, {"body", 7}}),
            "err:invalid args `options` for command `show`: invalid type: integer `7`, "
            "expected a string");
  EXPECT_EQ(server.shown().size(), 2u);
  // These commands reject with a fixed text instead of being unknown to the plugin.
  for (const char* cmd : {"batch", "cancel", "get_active", "register_listener", "create_channel"})
    EXPECT_EQ(invoke(*plugin, app, cmd), "err:not supported on this platform") << cmd;
  EXPECT_EQ(invoke(*plugin, app, "no_such_command"), "unknown");
}

}  // namespace
}  // namespace velmora
