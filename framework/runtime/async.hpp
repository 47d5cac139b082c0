// The async runtime: worker threads for command tasks, and a blocking pool
// that grows on demand for jobs that may block.
#pragma once

#include <fmt/format.h>

#include <atomic>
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

template <class F>
using JobValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                    std::invoke_result_t<F&>>;

class Runtime {
 public:
  // The process's runtime; created on first use, never torn down.
  static Runtime& global();

  explicit Runtime(unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on a worker thread. A panic escaping it runs the hook and ends that task only.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool, then hands its outcome to `then` on a worker thread.
  template <class F, class Then>
  void spawn_blocking(F job, Then then) {
    using T = JobValue<F>;
    std::uint64_t id = next_job_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto state = std::make_shared<ContinuationState<T, Then>>(std::move(then));
    submit_blocking(id, [this, id, job = std::move(job), state]() mutable {
      JobResult<T> outcome = run_job<T>(id, job);
      state->outcome.emplace(std::move(outcome));
      spawn([state] { state->then(std::move(*state->outcome)); });
    }, [this, id, state] {
      state->outcome.emplace(JoinError{id, JoinError::Kind::Cancelled, {}, true});
      spawn([state] { state->then(std::move(*state->outcome)); });
    });
  }

  // Runs `job` on the blocking pool and waits for it on the calling thread.
  template <class F>
  auto block_on_blocking(F job) -> JobResult<JobValue<F>> {
    using T = JobValue<F>;
    std::uint64_t id = next_job_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto promise = std::make_shared<std::promise<JobResult<T>>>();
    auto fut = promise->get_future();
    submit_blocking(id, [id, job = std::move(job), promise]() mutable {
      promise->set_value(run_job<T>(id, job));
    }, [id, promise] { promise->set_value(JoinError{id, JoinError::Kind::Cancelled, {}, true}); });
    return fut.get();
  }

  // Fire-and-forget job on the blocking pool.
  void spawn_blocking_detached(std::function<void()> job);

  // Number of threads of the blocking pool now alive (for tests).
  std::size_t blocking_threads() const;

 private:
  template <class T, class Then>
  struct ContinuationState {
    explicit ContinuationState(Then t) : then(std::move(t)) {}
    Then then;
    std::optional<JobResult<T>> outcome;
  };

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

  void submit_blocking(std::uint64_t id, std::function<void()> run, std::function<void()> cancel);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> next_job_id_{0};
};

}  // namespace velmora::fw
