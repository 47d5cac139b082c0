/*
 * Assembles and starts the application. run_app registers the plugins and the socket state, routes
 * every IPC call through a router built on the first call, installs setup as the setup step,
 * builds the generated context on a thread with a large stack and hands it to the builder's run.
 * setup records panics, opens the secret store, starts the native inference service on the
 * blocking pool and creates the main window. command_bodies fills the table of command functions
 * the router dispatches to. run catches any panic from run_app and ends the process with status
 * 101.
 */
#include "src/lib.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "framework/app/builder.hpp"
#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/codec/debug.hpp"
#include "framework/ipc/route.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/os.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/runtime/thread.hpp"
#include "src/context.hpp"
#include "src/credentials.hpp"
#include "src/diagnostics.hpp"
#include "src/dispatcher.hpp"
#include "src/fox_socket.hpp"
#include "src/main_window.hpp"
#include "src/native_inference.hpp"
#include "src/notifications.hpp"

namespace velmora {

namespace {

// Stack of the context-building thread: 8 shifted left by 20 bits is 8,388,608 bytes, the 8 MiB
// that the spawn failure message names.
constexpr std::size_t kContextStack = std::size_t(8) << 20;

// Formats a spawn error as Os { code: N, message: "..." }, with the message quoted by debug_quote.
std::string os_error_debug(const fw::Error& e) {
  return fmt::format("Os {{ code: {}, message: {} }}", e.os_code(), fw::debug_quote(e.message()));
}

}  // namespace

// Every field but one is a plain function. The set_window_buttons_hidden lambda keeps a pointer to
// `app`, so calls through it need that handle still alive.
CommandBodies command_bodies(fw::AppHandle& app) {
  CommandBodies b;
  b.fox_connect = fox_connect;
  b.fox_send = fox_send;
  b.fox_close = fox_close;
  b.native_inference_request = native_inference_request;
  b.native_inference_transport = native_inference_transport;
  b.take_native_panic = diagnostics::take_native_panic;
  fw::AppHandle* handle = &app;
  b.set_window_buttons_hidden = [handle](const fw::WindowPtr& window, bool hidden) {
    return main_window::set_window_buttons_hidden(*handle, window, hidden);
  };
  b.secret_load = credentials::secret_load;
  b.secret_save = credentials::secret_save;
  b.secret_forget = credentials::secret_forget;
  b.request_notification_permission = notifications::request_notification_permission;
  return b;
}

fw::Status setup(fw::AppHandle& app) {
  // Panic recording comes first. If it fails, setup stops before the secret store, the inference
  // service or the window exist.
  if (auto st = diagnostics::record_panics(app); !st) return st;
  credentials::init(app);
  auto resources = app.path(fw::BaseDir::Resource);
  if (!resources) return std::move(resources).error();
  // The runtime folder is always resources/runtime/win-x64; no other platform folder is chosen
  // here.
  std::filesystem::path runtime = *resources / "runtime/win-x64";
  auto cache = app.path(fw::BaseDir::AppCache);
  if (!cache) return std::move(cache).error();
  std::filesystem::path cache_dir = *cache;
  // NativeInference::start runs on the blocking pool while this thread waits for it. The lambda
  // holds copies of both paths, not references to this frame.
  auto started = fw::Runtime::global().block_on_blocking(
      [runtime, cache_dir] { return NativeInference::start(runtime, cache_dir); });
  // A join failure becomes an error with its text. Otherwise the started service is moved into
  // shared managed state before the window is created.
  if (auto* failed = std::get_if<fw::JoinError>(&started)) return fw::Error(failed->text());
  app.manage(std::make_shared<NativeInference>(std::move(std::get<0>(started))));
  return main_window::create(app);
}

namespace {

// Never returns: it panics on a spawn or build failure, or calls _exit(101) when context creation
// fails.
[[noreturn]] void run_app() {
  fw::Builder builder;
  builder.plugin(
      fw::plugins::single_instance::init([](fw::AppHandle& app, std::vector<std::string>,
                                            std::string) { main_window::bring_forward(app); }));
  builder.plugin(main_window::state_plugin());
  builder.plugin(fw::plugins::process::init());
  builder.plugin(std::make_shared<fw::plugins::UpdaterPlugin>());
  builder.plugin(diagnostics::log_plugin());
  builder.plugin(fw::plugins::notification::init());
  builder.plugin(fw::plugins::opener::init(true));
  builder.plugin(std::make_shared<fw::plugins::DeepLinkPlugin>(fw::process_arguments()));
  builder.plugin(fw::plugins::os::init());

  builder.manage(FoxSockets::create());

  // The road of every call: permission check, then (its body read) plugin or
  // dispatcher. Both steps run on the main thread.
  auto router = std::make_shared<std::optional<fw::Router>>();
  // The router is built on the first call, because command_bodies needs the AppHandle and only a
  // call brings it. Later calls reuse it through the shared optional that both entry lambdas
  // capture.
  auto road = [router](fw::AppHandle& app) -> const fw::Router& {
    if (!*router) {
      auto bodies = std::make_shared<const CommandBodies>(command_bodies(app));
      router->emplace(app, invoke_handler(app, bodies));
    }
    return **router;
  };
  // admit runs the permission check and dispatch runs the body. Both go through road, so whichever
  // runs first builds the router.
  builder.ipc_entry(
      {[road](fw::AppHandle& app, fw::InvokeRequest& r) { return road(app).admit(r); },
       [road](fw::AppHandle& app, fw::InvokeRequest& r) { road(app).dispatch(r); }});
  builder.setup(setup);

  // run_inner runs on its own thread with the 8 MiB stack. `context` stays empty if it does not
  // return normally.
  std::optional<fw::Context> context;
  auto thread = fw::Thread::spawn({"velmora-generate-context", kContextStack},
                                  [&context] { context.emplace(run_inner({})); });
  if (!thread) {
    fw::panic(
        fmt::format("unable to create thread with 8MiB stack: {}", os_error_debug(thread.error())));
  }
  // A failed join or an empty context means creation did not finish. The message is flushed to
  // stderr, then _exit(101) ends the process at once, skipping exit handlers and the panic path.
  if (!thread->join() || !context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  // run consumes the builder and the context and comes back only with an error. That error is
  // reported through a panic with its alternate form quoted.
  fw::Error failed = std::move(builder).run(std::move(*context));
  fw::panic(
      fmt::format("error while building the application: {}", fw::debug_quote(failed.alternate())));
}

}  // namespace

void run() {
  // A panic that reaches here has run its hook, which reported it: the program
  // ends with status 101, as a panic of the main thread ends it, without
  // unwinding into std::terminate and an abort.
  fw::catch_panic(run_app);
  // Flushes every stream first, because std::_Exit flushes nothing and skips atexit handlers.
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace velmora
