// The program as it runs, with its updater pointed at a test endpoint: the
// update endpoint, public key, certificate authority and installed folder come
// from the environment (PROBE_ENDPOINT, PROBE_PUBKEY, PROBE_CA,
// PROBE_INSTALL_DIR). Everything else is the program's own: its context, page,
// plugins, call road and setup step.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "framework/app/builder.hpp"
#include "framework/app/config.hpp"
#include "framework/app/paths.hpp"
#include "framework/ipc/route.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/os.hpp"
#include "framework/plugins/process.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/runtime/program.hpp"
#include "framework/runtime/thread.hpp"
#include "src/context.hpp"
#include "src/diagnostics.hpp"
#include "src/dispatcher.hpp"
#include "src/fox_socket.hpp"
#include "src/lib.hpp"
#include "src/main_window.hpp"
#include "src/native_inference.hpp"

namespace {

namespace fw = velmora::fw;

// An unset variable reads as an empty string, so a missing setting becomes an empty path, key or
// URL.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Ends the process in every case: 101 if the context thread fails or yields no context, 2 if the
// builder's run returns an error.
[[noreturn]] void run_probe() {
  fw::plugins::UpdaterOptions options;
  options.install_dir = env("PROBE_INSTALL_DIR");
  options.ca_file = env("PROBE_CA");

  fw::Builder builder;
  builder.plugin(velmora::main_window::state_plugin());
  builder.plugin(fw::plugins::process::init());
  builder.plugin(std::make_shared<fw::plugins::UpdaterPlugin>(options));
  builder.plugin(velmora::diagnostics::log_plugin());
  builder.plugin(std::make_shared<fw::plugins::DeepLinkPlugin>(fw::process_arguments()));
  builder.plugin(fw::plugins::os::init());
  builder.manage(velmora::FoxSockets::create());

  // The router is built on first use because the command bodies need the running AppHandle. The
  // shared optional keeps a single instance for both the admit and dispatch callbacks.
  auto router = std::make_shared<std::optional<fw::Router>>();
  auto road = [router](fw::AppHandle& app) -> const fw::Router& {
    if (!*router) {
      auto bodies = std::make_shared<const velmora::CommandBodies>(velmora::command_bodies(app));
      router->emplace(app, velmora::invoke_handler(app, bodies));
    }
    return **router;
  };
  builder.ipc_entry(
      {[road](fw::AppHandle& app, fw::InvokeRequest& r) { return road(app).admit(r); },
       [road](fw::AppHandle& app, fw::InvokeRequest& r) { road(app).dispatch(r); }});
  builder.setup(velmora::setup);

  std::optional<fw::Context> context;
  // Builds the context on its own thread with an 8 MiB stack (8 << 20 bytes). After run_inner, the
  // updater entry is overwritten so that endpoint and key come from the environment.
  auto thread = fw::Thread::spawn({"probe-context", std::size_t(8) << 20}, [&context] {
    context.emplace(velmora::run_inner({}));
    context->plugins["updater"] = {{"endpoints", {env("PROBE_ENDPOINT")}},
                                   {"pubkey", env("PROBE_PUBKEY")}};
  });
  if (!thread || !thread->join() || !context) std::_Exit(101);
  fw::Error failed = std::move(builder).run(std::move(*context));
  std::fprintf(stderr, "update_page_probe: %s\n", failed.alternate().c_str());
  std::_Exit(2);
}

}  // namespace

// If a panic is caught, run_probe returns here, and the process exits with 101.
int main() {
  fw::catch_panic(run_probe);
  std::_Exit(101);
}
