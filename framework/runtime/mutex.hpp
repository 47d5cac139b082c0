// A mutex around one value that is marked poisoned when a holder unwinds.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace velmora::fw {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Releases the lock before the guard goes out of scope.
    void unlock() { lock_.unlock(); }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner)
        : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // The guard, and whether a former holder panicked while holding the lock.
  struct Locked {
    Guard guard;
    bool poisoned;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Locked lock() {
    Guard g(this);
    bool poisoned = poisoned_.load();
    return Locked{std::move(g), poisoned};
  }

  bool is_poisoned() const { return poisoned_; }
  void clear_poison() { poisoned_ = false; }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace velmora::fw
