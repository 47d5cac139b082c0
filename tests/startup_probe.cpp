// Runs the program's setup step, as the framework runs it once the event loop is
// ready, in a headless application with this build's embedded context. Each
// directory lookup, window creation and event is printed on standard output
// with what the setup step had done by then.
//   startup_probe ok|no-cache|no-main-window ROOT
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "framework/app/builder.hpp"
#include "framework/app/config.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/webview/window.hpp"
#include "src/context.hpp"
#include "src/credentials.hpp"
#include "src/diagnostics.hpp"
#include "src/lib.hpp"
#include "src/native_inference.hpp"
#include "support/test_app.hpp"

namespace fw = velmora::fw;

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

const char* dir_name(fw::BaseDir dir) {
  switch (dir) {
    case fw::BaseDir::AppCache:
      return "cache";
    case fw::BaseDir::AppLog:
      return "log";
    case fw::BaseDir::AppConfig:
      return "config";
    case fw::BaseDir::AppData:
      return "data";
    case fw::BaseDir::Resource:
      return "resource";
  }
  return "?";
}

class ProbeApp : public velmora::testing::TestApp {
 public:
  ProbeApp(std::filesystem::path root, bool cache_resolvable)
      : TestApp(std::move(root)), cache_resolvable_(cache_resolvable) {}

  fw::Result<std::filesystem::path> path(fw::BaseDir dir) const override {
    say(fmt::format("path {} {}", dir_name(dir), done_so_far()));
    if (dir == fw::BaseDir::AppCache && !cache_resolvable_) {
      return fw::Error("unknown home directory");
    }
    return TestApp::path(dir);
  }

  fw::Result<fw::WindowPtr> create_window(const fw::WindowOptions& options) override {
    say(fmt::format("window {} {}", options.config.label, done_so_far()));
    return fw::WindowPtr(add_window(options.config.label));
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    say(fmt::format("event {} {}", event, payload.dump()));
  }

 private:
  // Which setup steps have left their mark: the panic recorder, the secret
  // store, the managed inference service.
  std::string done_so_far() const {
    return fmt::format("recorder={} secrets={} inference={}",
                       velmora::diagnostics::panic_file().has_value() ? 1 : 0,
                       velmora::credentials::service().has_value() ? 1 : 0,
                       state<velmora::NativeInference>() ? 1 : 0);
  }

  bool cache_resolvable_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: startup_probe ok|no-cache|no-main-window ROOT\n", stderr);
    return 2;
  }
  const std::string scenario = argv[1];
  ProbeApp app(argv[2], scenario != "no-cache");
  app.mutable_context() = velmora::run_inner({});
  if (scenario == "no-main-window") {
    auto& windows = app.mutable_context().windows;
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [](const fw::WindowConfig& w) { return w.label == "main"; }),
                  windows.end());
  }
  // A panic here ends the program, as it does on the real main thread.
  fw::abort_on_panic([&] { fw::run_setup_hook(velmora::setup, app); });
  say("setup done");
  return 0;
}
