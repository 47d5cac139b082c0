#include "framework/runtime/async.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/codec/debug.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::fw {

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", id);
  if (!has_text) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, debug_quote(message));
}

PoolLimits PoolLimits::for_machine() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return PoolLimits{std::max<std::size_t>(16, 4 * cores), std::max<std::size_t>(32, 8 * cores)};
}

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr std::string_view kLogTarget = "velmora_fw::runtime";

struct Job {
  std::function<void()> run;
  std::function<void()> cancel;
};

// One bounded pool: a queue taken in order of arrival by at most `limit` threads.
class Lane {
 public:
  Lane(const char* name, std::size_t limit)
      : name_(name), limit_(std::max<std::size_t>(1, limit)) {}

  // Queues the job, starting a thread when none is idle and the limit allows. Returns the job
  // back when it can never run (teardown, or no thread could be started and none is alive).
  std::optional<Job> submit(Job job) {
    std::vector<std::thread> finished;
    std::optional<Job> refused;
    std::string failure;  // why no thread could be started
    {
      std::unique_lock lock(mu_);
      if (stopping_) return job;
      queue_.push_back(std::move(job));
      finished.swap(retired_);
      if (idle_ < queue_.size() && threads_.size() < limit_) {
        auto self = threads_.emplace(threads_.end());
        try {
          *self = std::thread([this, self] { loop(self); });
        } catch (const std::system_error& e) {
          threads_.erase(self);
          failure = e.what();
          if (threads_.empty()) {
            refused.emplace(std::move(queue_.back()));
            queue_.pop_back();
          }
        }
      } else {
        work_.notify_one();
      }
    }
    for (auto& t : finished) t.join();
    if (!failure.empty()) log::warn(kLogTarget, "starting a {} thread: {}", name_, failure);
    return refused;
  }

  // Refuses new jobs and hands back the queued ones, oldest first.
  std::deque<Job> stop() {
    std::deque<Job> pending;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      pending.swap(queue_);
    }
    work_.notify_all();
    return pending;
  }

  // Waits until every thread has finished its job and exited.
  void join() {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      exited_.wait(lock, [&] { return threads_.empty(); });
      finished.swap(retired_);
    }
    for (auto& t : finished) t.join();
  }

  std::size_t threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void loop(std::list<std::thread>::iterator self) {
    set_thread_name(name_);
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool got = work_.wait_for(lock, kKeepAlive, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!got) break;  // idle too long: retire
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      catch_panic(job.run);
      job = {};
      lock.lock();
    }
    // The handle goes to whoever joins next; this thread touches nothing of the lane after.
    retired_.push_back(std::move(*self));
    threads_.erase(self);
    exited_.notify_all();
  }

  const char* name_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;    // alive
  std::vector<std::thread> retired_;  // exited, not yet joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(PoolLimits limits)
      : blocking("blocking", limits.blocking), waiting("waiting", limits.waiting) {}

  Lane& lane(Pool pool) { return pool == Pool::Waiting ? waiting : blocking; }

  // Workers: a fixed set of threads over one queue.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::function<void()>> wqueue;
  std::vector<std::thread> workers;
  bool wstopping = false;

  Lane blocking;
  Lane waiting;

  void worker_loop(unsigned n) {
    set_thread_name(fmt::format("worker-{}", n));
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(wmu);
        wcv.wait(lock, [&] { return wstopping || !wqueue.empty(); });
        if (wqueue.empty()) return;
        task = std::move(wqueue.front());
        wqueue.pop_front();
      }
      catch_panic(task);
    }
  }
};

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
  return *rt;
}

Runtime::Runtime(unsigned workers, PoolLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  for (unsigned i = 0; i < workers; ++i)
    impl_->workers.emplace_back([this, i] { impl_->worker_loop(i); });
}

Runtime::~Runtime() {
  // Queued jobs are cancelled in order of arrival; their continuations still reach the workers.
  for (Lane* lane : {&impl_->blocking, &impl_->waiting})
    for (auto& job : lane->stop())
      if (job.cancel) catch_panic(job.cancel);
  // Running jobs finish and queue their continuations before their threads exit.
  impl_->blocking.join();
  impl_->waiting.join();
  {
    std::lock_guard lock(impl_->wmu);
    impl_->wstopping = true;
  }
  impl_->wcv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::unique_lock lock(impl_->wmu);
    if (!impl_->wstopping) {
      impl_->wqueue.push_back(std::move(task));
      lock.unlock();
      impl_->wcv.notify_one();
      return;
    }
  }
  catch_panic(task);
}

void Runtime::submit_blocking(Pool pool, std::function<void()> run, std::function<void()> cancel) {
  auto refused = impl_->lane(pool).submit(Job{std::move(run), std::move(cancel)});
  if (refused && refused->cancel) catch_panic(refused->cancel);
}

void Runtime::spawn_blocking_detached(std::function<void()> job) {
  spawn_blocking_detached(Pool::Blocking, std::move(job));
}

void Runtime::spawn_blocking_detached(Pool pool, std::function<void()> job) {
  submit_blocking(pool, std::move(job), {});
}

std::size_t Runtime::blocking_threads(Pool pool) const { return impl_->lane(pool).threads(); }

}  // namespace velmora::fw
