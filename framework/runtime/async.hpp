// The async runtime: worker threads for command tasks, and two bounded pools
// for jobs that may block.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/runtime/error.hpp"
#include "framework/runtime/panic.hpp"

namespace velmora::fw {

// Why a job on the blocking pool did not give its value.
struct JoinError {
  enum class Kind { Panicked, Cancelled };
  std::uint64_t id = 0;
  Kind kind = Kind::Panicked;
  std::string message;  // the panic message
  bool has_text = true;

  // "task {} panicked with message {:?}", "task {} panicked", "task {} was cancelled"
  std::string text() const;
};

// The value of a job (std::monostate for a job that returns nothing), or why it has none.
template <class T>
using JobResult = std::variant<T, JoinError>;

// The pools for blocking jobs. Each has its own queue, served in order of arrival, and its own
// bounded set of threads that grows on demand and retires when idle, so a burst of one kind of
// work never holds up another.
enum class Pool {
  // Work whose length this machine decides: inference, start-up.
  Blocking,
  // Work that waits on another host, another process or the user: transfers, desktop-service
  // calls, keyring calls that may wait on an unlock prompt.
  Waiting,
  // Short calls on this program's own sockets that must leave at once: writes, closes and the
  // set-up of a connection once it is made.
  Sockets,
};

// The most threads each pool may run at once (at least one).
struct PoolLimits {
  std::size_t blocking = 0;
  std::size_t waiting = 0;
  std::size_t sockets = 0;

  // Four times the cores (at least 16) for Blocking and Sockets, eight times (at least 32) for
  // Waiting.
  static PoolLimits for_machine();
};

// A line of jobs on one pool that run one at a time, in the order their places were taken.
// A job waits for its turn in the line, not on a pool thread: however many wait, the line
// holds one thread at most, and only while the job whose turn has come is given. For work that
// goes through one lock: the jobs take it in the order of their places, and the callers behind
// them hold no thread each. Every place is given its job, or dropped, while the runtime that
// runs the line lives.
class Line {
 public:
  Line() : Line(Pool::Blocking) {}
  explicit Line(Pool pool);

  struct Shared;

  // A place in the line. Its job is given with Runtime::spawn_blocking; a place dropped without
  // a job is skipped.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : line_(std::move(o.line_)), number_(o.number_) {}
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class Line;
    friend class Runtime;
    std::shared_ptr<Shared> line_;
    std::uint64_t number_ = 0;
  };

  // The next place, behind every place taken before.
  Place take();

 private:
  std::shared_ptr<Shared> shared_;
};

// How a wait for a file descriptor ended.
struct Readiness {
  enum class Kind { Ready, TimedOut, Cancelled, Failed };
  Kind kind = Kind::Ready;
  int error = 0;  // Failed: the errno of the registration
};

// Hands `done` the job's value, or the runtime's text of its failure.
template <class T, class Done>
void answer_job(JobResult<T>& outcome, Done& done) {
  if (auto* failed = std::get_if<JoinError>(&outcome)) {
    done(Error(failed->text()));
  } else {
    done(std::move(std::get<0>(outcome)));
  }
}

template <class F>
using JobValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                    std::invoke_result_t<F&>>;

class Runtime {
 public:
  // The process's runtime; created on first use, never torn down.
  static Runtime& global();

  explicit Runtime(unsigned workers, PoolLimits limits = PoolLimits::for_machine());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker thread. A panic escaping it runs the hook and ends that task only.
  // Once the runtime is being torn down, the task runs on the calling thread instead.
  void spawn(std::function<void()> task);

  // Runs `job` on a blocking pool (Blocking unless named), then hands its outcome to `then` on
  // a worker thread. Every job gets its outcome exactly once; jobs still queued at teardown
  // are cancelled.
  template <class F, class Then>
  void spawn_blocking(F job, Then then) {
    spawn_blocking(Pool::Blocking, std::move(job), std::move(then));
  }

  template <class F, class Then>
  void spawn_blocking(Pool pool, F job, Then then) {
    auto [run, cancel] = job_pair(std::move(job), std::move(then));
    submit_blocking(pool, std::move(run), std::move(cancel));
  }

  // Runs `job` at its place's turn in the line, on the line's pool; the outcome reaches `then`
  // as above. Until its turn the job holds no thread.
  template <class F, class Then>
  void spawn_blocking(Line::Place place, F job, Then then) {
    auto [run, cancel] = job_pair(std::move(job), std::move(then));
    submit_in_line(std::move(place), std::move(run), std::move(cancel));
  }

  // Waits, on no thread of its own, until `fd` is ready for `events` (POLLIN, POLLOUT; errors
  // and hang-ups always count) or `deadline` passes, then hands the outcome to `then` on a
  // worker thread. The descriptor must stay open until `then` runs. Waits still pending at
  // teardown are cancelled.
  void when_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                  std::function<void(Readiness)> then);

  // Runs `job` on the Blocking pool and waits for it on the calling thread. Not for jobs of
  // that pool: were all its threads waiting so, none would be left to run what they wait for.
  template <class F>
  auto block_on_blocking(F job) -> JobResult<JobValue<F>> {
    using T = JobValue<F>;
    std::uint64_t id = next_job_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto promise = std::make_shared<std::promise<JobResult<T>>>();
    auto fut = promise->get_future();
    submit_blocking(
        Pool::Blocking,
        [id, job = std::move(job), promise]() mutable { promise->set_value(run_job<T>(id, job)); },
        [id, promise] {
          promise->set_value(JoinError{id, JoinError::Kind::Cancelled, {}, true});
        });
    return fut.get();
  }

  // Fire-and-forget job on a blocking pool.
  void spawn_blocking_detached(std::function<void()> job);
  void spawn_blocking_detached(Pool pool, std::function<void()> job);

  // Number of threads of a pool now alive (for tests).
  std::size_t blocking_threads(Pool pool = Pool::Blocking) const;

 private:
  template <class T, class Then>
  struct ContinuationState {
    explicit ContinuationState(Then t) : then(std::move(t)) {}
    Then then;
    std::optional<JobResult<T>> outcome;
  };

  // The job as it runs on a pool, and as it is answered when it never runs.
  template <class F, class Then>
  std::pair<std::function<void()>, std::function<void()>> job_pair(F job, Then then) {
    using T = JobValue<F>;
    std::uint64_t id = next_job_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto state = std::make_shared<ContinuationState<T, Then>>(std::move(then));
    return {[this, id, job = std::move(job), state]() mutable {
              JobResult<T> outcome = run_job<T>(id, job);
              state->outcome.emplace(std::move(outcome));
              spawn([state] { state->then(std::move(*state->outcome)); });
            },
            [this, id, state] {
              state->outcome.emplace(JoinError{id, JoinError::Kind::Cancelled, {}, true});
              spawn([state] { state->then(std::move(*state->outcome)); });
            }};
  }

  template <class T, class F>
  static JobResult<T> run_job(std::uint64_t id, F& job) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        job();
        return JobResult<T>(std::in_place_index<0>);
      } else {
        return JobResult<T>(std::in_place_index<0>, job());
      }
    } catch (...) {
      PanicOutcome p = panic_from_exception(std::current_exception());
      return JoinError{id, JoinError::Kind::Panicked, std::move(p.message), p.has_text};
    }
  }

  // Queues `run`; `cancel` answers the job instead when it can never run.
  void submit_blocking(Pool pool, std::function<void()> run, std::function<void()> cancel);
  void submit_in_line(Line::Place place, std::function<void()> run, std::function<void()> cancel);

  friend struct Line::Shared;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> next_job_id_{0};
};

}  // namespace velmora::fw
