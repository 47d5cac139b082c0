#include "framework/runtime/async.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/codec/debug.hpp"
#include "framework/runtime/error.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::fw {

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", id);
  if (!has_text) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, debug_quote(message));
}

PoolLimits PoolLimits::for_machine() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return PoolLimits{std::max<std::size_t>(16, 4 * cores), std::max<std::size_t>(32, 8 * cores),
                    std::max<std::size_t>(16, 4 * cores)};
}

namespace {

using Clock = std::chrono::steady_clock;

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
    std::optional<Job> refused;
    std::string failure;  // why no thread could be started
    {
      std::unique_lock lock(mu_);
      if (stopping_) return job;
      queue_.push_back(std::move(job));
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
        if (!got) {
          // Idle too long: retire. No one may come to join this thread (the process's runtime
          // lives on), so it lets itself go; it touches nothing of the lane after the unlock.
          self->detach();
          threads_.erase(self);
          exited_.notify_all();
          return;
        }
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      catch_panic(job.run);
      job = {};
      lock.lock();
    }
    // Stopped: the handle goes to whoever joins next; this thread touches nothing of the lane
    // after.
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
  std::vector<std::thread> retired_;  // stopped, not yet joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Waits for file descriptors and deadlines on one thread of its own, started on first use.
class Reactor {
 public:
  using Fired = std::vector<std::pair<std::function<void(Readiness)>, Readiness>>;

  // `deliver` hands outcomes on; it runs on the reactor's thread (or the caller's, when the
  // wait cannot be registered) and must not block.
  explicit Reactor(std::function<void(Fired)> deliver) : deliver_(std::move(deliver)) {}
  ~Reactor() { stop(); }

  void add(int fd, short events, Clock::time_point deadline, std::function<void(Readiness)> then) {
    Fired refused;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        refused.emplace_back(std::move(then), Readiness{Readiness::Kind::Cancelled, 0});
      } else if (int err = start_locked(); err != 0) {
        refused.emplace_back(std::move(then), Readiness{Readiness::Kind::Failed, err});
      } else {
        std::uint64_t id = ++last_id_;
        epoll_event ev{};
        ev.events = ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        auto timer = timers_.emplace(deadline, id);
        waits_.emplace(id, Wait{fd, timer, std::move(then)});
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
          int err = errno;
          refused.emplace_back(std::move(waits_.at(id).then),
                               Readiness{Readiness::Kind::Failed, err});
          waits_.erase(id);
          timers_.erase(timer);
        } else if (timer == timers_.begin()) {
          wake();  // an earlier deadline than the reactor sleeps towards
        }
      }
    }
    if (!refused.empty()) deliver_(std::move(refused));
  }

  // Cancels every pending wait and joins the thread; later waits are cancelled at once.
  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      if (thread_.joinable()) wake();
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    Fired cancelled;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : waits_)
        cancelled.emplace_back(std::move(w.then), Readiness{Readiness::Kind::Cancelled, 0});
      waits_.clear();
      timers_.clear();
      if (epoll_ >= 0) ::close(epoll_);
      if (wake_ >= 0) ::close(wake_);
      epoll_ = wake_ = -1;
    }
    if (!cancelled.empty()) deliver_(std::move(cancelled));
  }

 private:
  struct Wait {
    int fd;
    std::multimap<Clock::time_point, std::uint64_t>::iterator timer;
    std::function<void(Readiness)> then;
  };

  // Opens the epoll set and starts the thread on first use; 0 or the errno of the failure.
  int start_locked() {
    if (thread_.joinable()) return 0;
    if (epoll_ < 0 && (epoll_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return errno;
    if (wake_ < 0) {
      if ((wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return errno;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) < 0) {
        int err = errno;
        ::close(wake_);
        wake_ = -1;
        return err;
      }
    }
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    set_thread_name("reactor");
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (!timers_.empty()) {
          auto left =
              std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
          timeout = int(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
      }
      int n = ::epoll_wait(epoll_, events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        log::error(kLogTarget, "waiting for sockets: {}", Error::os(errno).message());
        n = 0;
      }
      Fired fired;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          std::uint64_t id = events[i].data.u64;
          if (id == 0) {
            std::uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
            continue;
          }
          finish_locked(id, Readiness{Readiness::Kind::Ready, 0}, fired);
        }
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now)
          finish_locked(timers_.begin()->second, Readiness{Readiness::Kind::TimedOut, 0}, fired);
      }
      if (!fired.empty()) deliver_(std::move(fired));
    }
  }

  void finish_locked(std::uint64_t id, Readiness outcome, Fired& fired) {
    auto it = waits_.find(id);
    if (it == waits_.end()) return;  // already ended in this round
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    timers_.erase(it->second.timer);
    fired.emplace_back(std::move(it->second.then), outcome);
    waits_.erase(it);
  }

  std::function<void(Fired)> deliver_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Wait> waits_;
  std::multimap<Clock::time_point, std::uint64_t> timers_;
  std::uint64_t last_id_ = 0;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  Impl(Runtime& rt, PoolLimits limits)
      : blocking("blocking", limits.blocking),
        waiting("waiting", limits.waiting),
        sockets("sockets", limits.sockets),
        reactor([&rt](Reactor::Fired fired) {
          for (auto& [then, outcome] : fired)
            rt.spawn([then = std::move(then), outcome] { then(outcome); });
        }) {}

  Lane& lane(Pool pool) {
    switch (pool) {
      case Pool::Waiting:
        return waiting;
      case Pool::Sockets:
        return sockets;
      case Pool::Blocking:
        break;
    }
    return blocking;
  }

  // Workers: a fixed set of threads over one queue.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::function<void()>> wqueue;
  std::vector<std::thread> workers;
  bool wstopping = false;

  Lane blocking;
  Lane waiting;
  Lane sockets;
  Reactor reactor;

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

// ---- lines ----

struct Line::Shared : std::enable_shared_from_this<Line::Shared> {
  struct Entry {
    Job job;  // none: the place was given up
    Runtime* rt = nullptr;
  };

  explicit Shared(Pool p) : pool(p) {}

  // Gives the place its entry; starts the line when that place's turn had come.
  void fill(std::uint64_t place, Entry entry) {
    Runtime* start = nullptr;
    {
      std::lock_guard lock(mu);
      ready.emplace(place, std::move(entry));
      start = claim_locked();
    }
    if (start) launch(*start);
  }

  // The runtime to start the line on, when it is idle and the job whose turn has come is given.
  Runtime* claim_locked() {
    skip_given_up_locked();
    if (running) return nullptr;
    auto it = ready.find(next);
    if (it == ready.end()) return nullptr;
    running = true;
    return it->second.rt;
  }

  void skip_given_up_locked() {
    for (auto it = ready.find(next); it != ready.end() && !it->second.job.run;
         it = ready.find(next)) {
      ready.erase(it);
      ++next;
    }
  }

  // Runs the given jobs in turn on one thread of the pool until the next is not given yet.
  void launch(Runtime& rt) {
    auto self = shared_from_this();
    rt.submit_blocking(
        pool, [self] { self->drain(); }, [self] { self->cancel_ready(); });
  }

  void drain() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu);
        skip_given_up_locked();
        auto it = ready.find(next);
        if (it == ready.end()) {
          running = false;
          return;
        }
        job = std::move(it->second.job);
        ready.erase(it);
        ++next;
      }
      catch_panic(job.run);
    }
  }

  // The line could not get a thread (teardown): the jobs whose turn has come are cancelled in
  // order; those behind a place not given yet wait for it.
  void cancel_ready() {
    std::vector<Job> cancelled;
    {
      std::lock_guard lock(mu);
      for (;;) {
        skip_given_up_locked();
        auto it = ready.find(next);
        if (it == ready.end()) break;
        cancelled.push_back(std::move(it->second.job));
        ready.erase(it);
        ++next;
      }
      running = false;
    }
    for (auto& job : cancelled)
      if (job.cancel) catch_panic(job.cancel);
  }

  const Pool pool;
  std::mutex mu;
  std::uint64_t taken = 0;  // places handed out
  std::uint64_t next = 0;   // the place whose turn is next
  std::map<std::uint64_t, Entry> ready;
  bool running = false;
};

Line::Line(Pool pool) : shared_(std::make_shared<Shared>(pool)) {}

Line::Place Line::take() {
  Place place;
  std::lock_guard lock(shared_->mu);
  place.line_ = shared_;
  place.number_ = shared_->taken++;
  return place;
}

Line::Place& Line::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Place given_up(std::move(*this));
    line_ = std::move(o.line_);
    number_ = o.number_;
  }
  return *this;
}

Line::Place::~Place() {
  if (line_) line_->fill(number_, Shared::Entry{});
}

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
  return *rt;
}

Runtime::Runtime(unsigned workers, PoolLimits limits)
    : impl_(std::make_unique<Impl>(*this, limits)) {
  for (unsigned i = 0; i < workers; ++i)
    impl_->workers.emplace_back([this, i] { impl_->worker_loop(i); });
}

Runtime::~Runtime() {
  // Queued jobs are cancelled in order of arrival, then pending waits; their continuations
  // still reach the workers.
  Lane* lanes[] = {&impl_->blocking, &impl_->waiting, &impl_->sockets};
  for (Lane* lane : lanes)
    for (auto& job : lane->stop())
      if (job.cancel) catch_panic(job.cancel);
  impl_->reactor.stop();
  // Running jobs finish and queue their continuations before their threads exit.
  for (Lane* lane : lanes) lane->join();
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

void Runtime::submit_in_line(Line::Place place, std::function<void()> run,
                             std::function<void()> cancel) {
  auto line = std::move(place.line_);
  if (!line) return submit_blocking(Pool::Blocking, std::move(run), std::move(cancel));
  line->fill(place.number_, Line::Shared::Entry{Job{std::move(run), std::move(cancel)}, this});
}

void Runtime::when_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                         std::function<void(Readiness)> then) {
  impl_->reactor.add(fd, events, deadline, std::move(then));
}

void Runtime::spawn_blocking_detached(std::function<void()> job) {
  spawn_blocking_detached(Pool::Blocking, std::move(job));
}

void Runtime::spawn_blocking_detached(Pool pool, std::function<void()> job) {
  submit_blocking(pool, std::move(job), {});
}

std::size_t Runtime::blocking_threads(Pool pool) const { return impl_->lane(pool).threads(); }

}  // namespace velmora::fw
