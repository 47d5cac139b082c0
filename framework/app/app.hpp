// What the application offers its plugins and command bodies: managed state,
// the configuration, paths, events to pages, windows and the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/ipc/invoke.hpp"
#include "framework/runtime/error.hpp"

namespace velmora::fw {

struct Context;        // framework/app/config.hpp
struct WindowOptions;  // framework/webview/window.hpp

enum class BaseDir { AppCache, AppLog, AppConfig, AppData, Resource };

// A window that hosts a web view. Every method may be called from any thread:
// off the main thread the work is posted to the event loop.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_title(std::string title) = 0;
  virtual Status close() = 0;
  // The standard window buttons (close, minimise, maximise) of this window.
  virtual Status set_buttons_hidden(bool hidden) = 0;
  virtual Result<double> scale_factor() const = 0;
  // Physical pixels.
  virtual Result<std::pair<int, int>> outer_position() const = 0;
  virtual Result<std::pair<unsigned, unsigned>> outer_size() const = 0;
  virtual Result<std::pair<unsigned, unsigned>> inner_size() const = 0;
};
using WindowPtr = std::shared_ptr<WindowHandle>;

class AppHandle;

// A framework plugin. Calls named "plugin:<name>|<command>" go to the plugin
// of that name once the permission check has let them through.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs while the application is built, in registration order, on the main thread.
  virtual Status setup(AppHandle& app) {
    (void)app;
    return {};
  }
  // Handles "plugin:<name>|<command>"; false when the plugin has no such command.
  virtual bool invoke(AppHandle& app, const std::string& command, InvokeRequest& request) {
    (void)app, (void)command, (void)request;
    return false;
  }
  // A script every page gets at document start (empty for none).
  virtual std::string page_script() const { return {}; }
  virtual void on_window_created(AppHandle& app, const WindowPtr& window) {
    (void)app, (void)window;
  }
  virtual void on_exit(AppHandle& app) { (void)app; }
};
using PluginPtr = std::shared_ptr<Plugin>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Managed state: one shared object per type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    state_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  virtual const Context& context() const = 0;
  // The application's directories (XDG on Linux, named by the identifier).
  virtual Result<std::filesystem::path> path(BaseDir dir) const = 0;
  // Sends an event to every page; `payload` is any JSON value, keys kept in their order.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual WindowPtr window(std::string_view label) const = 0;
  // Runs `task` on the main thread: at once when called there, else posted.
  virtual Status run_on_main_thread(std::function<void()> task) = 0;
  virtual PluginPtr plugin(std::string_view name) const = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Windows with a web view; handles without a window system refuse.
  virtual Result<WindowPtr> create_window(const WindowOptions& options) {
    (void)options;
    return Error("windows are not supported by this application");
  }
  virtual std::vector<WindowPtr> windows() const { return {}; }

 private:
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace velmora::fw
