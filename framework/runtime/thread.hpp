// Plain OS threads with an optional name and stack size. A panic or other
// exception escaping the body runs the panic hook and ends that thread only.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/runtime/error.hpp"

namespace velmora::fw {

class Thread {
 public:
  struct Options {
    std::optional<std::string> name;  // unnamed threads report "unnamed"
    std::size_t stack_size = 0;       // 0: the system default
  };

  // Starts the thread; fails with the system error when it cannot be created.
  static Result<Thread> spawn(Options options, std::function<void()> body);

  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();  // detaches a thread that was not joined

  // Waits for the thread; false when its body panicked.
  bool join();
  void detach();

  struct Shared;

 private:
  Thread() = default;
  pthread_t handle_{};
  bool joinable_ = false;
  std::shared_ptr<Shared> shared_;
};

// Starts a detached plain thread; a failure to start panics with
// "failed to spawn thread: {:?}".
void spawn_detached(std::function<void()> body);

}  // namespace velmora::fw
