// A headless application handle for tests: managed state, a context, paths in
// a temporary folder, recorded events and windows that record what is asked of them.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/app/config.hpp"

namespace velmora::testing {

// Each window action appends a short text such as "title:" plus the title or "buttons:hidden" to
// calls_ under the window's own mutex and always succeeds, so a test can assert the exact order of
// requests. The geometry getters hand back the public scale, position and size fields as they
// stand.
class TestWindow : public fw::WindowHandle {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  fw::Status unminimize() override { return record("unminimize"); }
  fw::Status show() override { return record("show"); }
  fw::Status set_focus() override { return record("focus"); }
  fw::Status set_title(std::string title) override { return record("title:" + title); }
  fw::Status close() override { return record("close"); }
  fw::Status set_buttons_hidden(bool hidden) override {
    return record(hidden ? "buttons:hidden" : "buttons:shown");
  }
  fw::Result<double> scale_factor() const override { return scale; }
  fw::Result<std::pair<int, int>> outer_position() const override { return position; }
  fw::Result<std::pair<unsigned, unsigned>> outer_size() const override { return size; }
  // Reports the same size as outer_size, so code under test sees a window with no frame around it.
  fw::Result<std::pair<unsigned, unsigned>> inner_size() const override { return size; }

  // Returns a copy taken under the lock, so a test may read it while another thread is still
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  double scale = 1.0;
  std::pair<int, int> position{0, 0};
  std::pair<unsigned, unsigned> size{1400, 900};

 private:
  fw::Status record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    return {};
  }
  std::string label_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// App folders are derived from root_ and the context identifier, so setting identifier through
// mutable_context before use moves every folder. Events, windows and plugins share one mutex, and
// main-thread tasks run at once on the calling thread.
class TestApp : public fw::AppHandle {
 public:
  explicit TestApp(std::filesystem::path root) : root_(std::move(root)) {
    context_.product_name = "Velmora";
    context_.identifier = "org.velmora.app";
    context_.version = "1.0.0";
  }

  const fw::Context& context() const override { return context_; }
  fw::Context& mutable_context() { return context_; }

  // For root /tmp/r and identifier org.velmora.app, AppConfig is /tmp/r/config/org.velmora.app;
  // Resource alone leaves the identifier out.
  fw::Result<std::filesystem::path> path(fw::BaseDir dir) const override {
    switch (dir) {
      case fw::BaseDir::AppCache:
        return root_ / "cache" / context_.identifier;
      case fw::BaseDir::AppLog:
        return root_ / "logs" / context_.identifier;
      case fw::BaseDir::AppConfig:
        return root_ / "config" / context_.identifier;
      case fw::BaseDir::AppData:
        return root_ / "data" / context_.identifier;
      case fw::BaseDir::Resource:
        return root_ / "resources";
    }
    // Reached only for a value outside the enumerators the switch names.
    return fw::Error("unknown directory");
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Gives nullptr for a label never added with add_window.
  fw::WindowPtr window(std::string_view label) const override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // Adding the same label again replaces the earlier window in the map; the returned pointer lets
  // the test set geometry and read calls.
  std::shared_ptr<TestWindow> add_window(const std::string& label) {
    auto w = std::make_shared<TestWindow>(label);
    std::lock_guard lock(mu_);
    windows_[label] = w;
    return w;
  }

  // Runs the task synchronously, so its effects are visible when the call returns; HeldApp
  // overrides this to queue tasks instead.
  fw::Status run_on_main_thread(std::function<void()> task) override {
    task();
    return {};
  }
  fw::PluginPtr plugin(std::string_view name) const override {
    std::lock_guard lock(mu_);
    auto it = plugins_.find(std::string(name));
    return it == plugins_.end() ? nullptr : it->second;
  }
  void add_plugin(fw::PluginPtr p) {
    std::lock_guard lock(mu_);
    // Keyed by the plugin's own name, so a later plugin with the same name replaces the earlier
    // one; p must not be null, since its name is read.
    plugins_[p->name()] = std::move(p);
  }
  // Both only record: exit_code stays -1 and restarted stays false until they are called, and the
  // process keeps running.
  void exit(int code) override { exit_code = code; }
  void restart() override { restarted = true; }

  int exit_code = -1;
  bool restarted = false;

 private:
  std::filesystem::path root_;
  fw::Context context_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::map<std::string, fw::WindowPtr> windows_;
  std::map<std::string, fw::PluginPtr> plugins_;
};

}  // namespace velmora::testing
