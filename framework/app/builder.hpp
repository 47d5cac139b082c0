// The application builder: plugins in registration order, managed state, the
// IPC entry, the setup hook; `run` builds the application and runs the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/app/config.hpp"
#include "framework/ipc/acl.hpp"

namespace velmora::fw {

// The road of one IPC call, in two steps, both on the main thread. `admit`
// runs on what the request line and headers tell (the command name, the
// window and web-view labels, the page URL) before the body is touched:
// false when it refused the call and answered it. `dispatch` takes an
// admitted call, its arguments read, to its plugin or command handler, which
// answers it through its responder.
struct IpcEntry {
  std::function<bool(AppHandle& app, InvokeRequest& request)> admit;
  std::function<void(AppHandle& app, InvokeRequest& request)> dispatch;

  explicit operator bool() const { return admit && dispatch; }
};
using SetupHook = std::function<Status(AppHandle& app)>;

// The plugin that serves the internal command kFetchChannelData.
inline constexpr const char* kInternalPlugin = "__velmora";

class Builder {
 public:
  Builder() = default;

  Builder& plugin(PluginPtr plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_.push_back([value](AppHandle& app) { app.manage<T>(value); });
    return *this;
  }
  // Without an entry every call but the internal channel fetch is refused.
  Builder& ipc_entry(IpcEntry entry) {
    entry_ = std::move(entry);
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }

  // Builds the application (every plugin's set-up, in registration order, on
  // the main thread) and runs the event loop until the application quits, then
  // ends the process. Returns only when the build fails. Without a display it
  // writes one line to standard error and ends the process with status 1.
  Error run(Context context) &&;

 private:
  std::vector<PluginPtr> plugins_;
  std::vector<std::function<void(AppHandle&)>> state_;
  IpcEntry entry_;
  SetupHook setup_;
};

// Runs the setup hook on the main thread once the event loop is ready. A
// failing hook is a panic there that names the hook's error.
void run_setup_hook(const SetupHook& hook, AppHandle& app);

}  // namespace velmora::fw
