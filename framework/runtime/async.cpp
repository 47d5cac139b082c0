#include "framework/runtime/async.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/codec/debug.hpp"

namespace velmora::fw {

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", id);
  if (!has_text) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, debug_quote(message));
}

struct Runtime::Impl {
  // Workers: a fixed set of threads over one queue.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::function<void()>> wqueue;
  std::vector<std::thread> workers;
  bool stopping = false;

  // Blocking pool: grows when no thread is idle, idle threads retire.
  struct Job {
    std::function<void()> run;
    std::function<void()> cancel;
  };
  mutable std::mutex bmu;
  std::condition_variable bcv;
  std::deque<Job> bqueue;
  std::size_t bthreads = 0;
  std::size_t bidle = 0;
  std::condition_variable bdone;

  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  void worker_loop(unsigned n) {
    set_thread_name(fmt::format("worker-{}", n));
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(wmu);
        wcv.wait(lock, [&] { return stopping || !wqueue.empty(); });
        if (wqueue.empty()) return;
        task = std::move(wqueue.front());
        wqueue.pop_front();
      }
      catch_panic(task);
    }
  }

  void blocking_loop() {
    set_thread_name("blocking");
    std::unique_lock lock(bmu);
    for (;;) {
      if (bqueue.empty()) {
        if (stopping) break;
        ++bidle;
        bool got = bcv.wait_for(lock, kKeepAlive, [&] { return stopping || !bqueue.empty(); });
        --bidle;
        if (!got) break;  // idle too long: retire
        continue;
      }
      Job job = std::move(bqueue.front());
      bqueue.pop_front();
      lock.unlock();
      catch_panic(job.run);
      lock.lock();
    }
    --bthreads;
    bdone.notify_all();
  }
};

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
  return *rt;
}

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < workers; ++i)
    impl_->workers.emplace_back([this, i] { impl_->worker_loop(i); });
}

Runtime::~Runtime() {
  std::deque<Impl::Job> pending;
  {
    std::lock_guard lock(impl_->bmu);
    impl_->stopping = true;
    pending.swap(impl_->bqueue);
  }
  impl_->bcv.notify_all();
  for (auto& job : pending)
    if (job.cancel) catch_panic(job.cancel);
  {
    std::unique_lock lock(impl_->bmu);
    impl_->bdone.wait(lock, [&] { return impl_->bthreads == 0; });
  }
  {
    std::lock_guard lock(impl_->wmu);
    impl_->stopping = true;
  }
  impl_->wcv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->wmu);
    impl_->wqueue.push_back(std::move(task));
  }
  impl_->wcv.notify_one();
}

void Runtime::submit_blocking(std::uint64_t, std::function<void()> run,
                              std::function<void()> cancel) {
  std::unique_lock lock(impl_->bmu);
  if (impl_->stopping) {
    lock.unlock();
    catch_panic(cancel);
    return;
  }
  impl_->bqueue.push_back(Impl::Job{std::move(run), std::move(cancel)});
  if (impl_->bidle < impl_->bqueue.size()) {
    ++impl_->bthreads;
    std::thread([this] { impl_->blocking_loop(); }).detach();
  } else {
    impl_->bcv.notify_one();
  }
}

void Runtime::spawn_blocking_detached(std::function<void()> job) {
  submit_blocking(next_job_id_.fetch_add(1, std::memory_order_relaxed) + 1, std::move(job), {});
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->bmu);
  return impl_->bthreads;
}

}  // namespace velmora::fw
