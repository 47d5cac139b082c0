// The real single-instance plugin listening on a socket of its own, in a
// headless application whose main thread can be held, recording hand-overs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugins/single_instance.hpp"
#include "framework/runtime/panic.hpp"
#include "support/test_app.hpp"
#include "support/unix_client.hpp"

namespace velmora::testing {

namespace single_instance = fw::plugins::single_instance;

// A name no other test or process uses.
inline std::string unique(std::string prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// A headless application whose main thread can be held, as the real one is
// until the application is built: tasks posted meanwhile wait until released.
class HeldApp : public TestApp {
 public:
  using TestApp::TestApp;
  fw::Status run_on_main_thread(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (held_) {
        queued_.push_back(std::move(task));
        return {};
      }
    }
    task();
    return {};
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  bool held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Waits (20 s at most) until a task waits.
  bool wait_queued() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!queued_.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs what waits; with `go_on`, later tasks run at once again.
  void release(bool go_on = true) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      held_ = !go_on;
      tasks.swap(queued_);
    }
    for (auto& t : tasks) t();
  }

 private:
  mutable std::mutex mu_;
  bool held_ = false;
  std::vector<std::function<void()>> queued_;
};

// `before` runs on every hand-over before it is recorded.
class SingleInstanceListener {
 public:
  struct Handover {
    std::string cwd;
    std::vector<std::string> args;
    std::string thread;
    bool built;  // the main thread ran tasks (the application was built) when it arrived
  };

  explicit SingleInstanceListener(bool held = false, std::function<void()> before = {})
      : root_(std::filesystem::temp_directory_path() / unique("velmora-si-")),
        app_(root_),
        before_(std::move(before)) {
    if (held) app_.hold();
    app_.mutable_context().identifier = unique("org.velmora.si-test.");
    path_ = single_instance::socket_path(app_.context().identifier);
    plugin_ = single_instance::init([this](fw::AppHandle&, std::vector<std::string> args, std::string cwd) {
      if (before_) before_();
      std::lock_guard lock(mu_);
      got_.push_back({std::move(cwd), std::move(args), fw::thread_name(), !app_.held()});
      cv_.notify_all();
    });
    auto st = plugin_->setup(app_);
    if (!st) throw std::runtime_error(st.error().message());
  }
  ~SingleInstanceListener() {
    plugin_->on_exit(app_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(single_instance::lock_path(app_.context().identifier), ec);
  }

  // A connected client socket, or -1.
  int connect_client() const { return connect_unix(path_); }
  // One whole hand-over on a connection of its own, as a later launch makes it.
  void hand_over(const std::string& cwd) const {
    int fd = connect_client();
    ASSERT_GE(fd, 0) << "no listener at " << path_;
    EXPECT_TRUE(
        send_all(fd, single_instance::encode_message(cwd, {"/bin/velmora", "velmora://game/" + cwd})))
        << "hand-over from " << cwd << " not sent";
    close(fd);
  }

  // Waits (20 s at most) until `count` hand-overs arrived; all of them so far.
  std::vector<Handover> wait_for(std::size_t count) {
    return wait_until([&] { return got_.size() >= count; });
  }
  // Waits (20 s at most) until a hand-over from `cwd` arrived; all of them so far.
  std::vector<Handover> wait_for(const std::string& cwd) {
    return wait_until([&] { return arrived(got_, cwd); });
  }
  std::vector<Handover> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }
  static bool arrived(const std::vector<Handover>& got, const std::string& cwd) {
    for (const auto& h : got)
      if (h.cwd == cwd) return true;
    return false;
  }

  fw::PluginPtr plugin() const { return plugin_; }
  HeldApp& app() { return app_; }
  const std::string& path() const { return path_; }

 private:
  template <class Done>
  std::vector<Handover> wait_until(Done done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), done);
    return got_;
  }

  std::filesystem::path root_;
  HeldApp app_;
  std::function<void()> before_;
  std::string path_;
  fw::PluginPtr plugin_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handover> got_;
};

}  // namespace velmora::testing
