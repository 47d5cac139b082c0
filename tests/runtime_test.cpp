/*
 * Tests the framework runtime: error chaining and Result, the panic hook and Panic exception,
 * poisoning Mutex, the job pools (Blocking, Waiting, Sockets) with their limits, teardown and idle
 * retirement, Line ordering, the when_ready reactor, JoinError texts, log capture and whole-file
 * helpers. HookRecorder swaps in a hook that records each PanicInfo and restores the previous hook
 * when it is destroyed. The functions in the failing namespace store the line they fail on, so
 * tests can compare it with the recorded line. os_threads counts the kernel's threads for the
 * process, showing that waiting jobs hold no thread and that a runtime joins every thread it
 * started.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/runtime/async.hpp"
#include "framework/runtime/error.hpp"
#include "framework/runtime/file.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/mutex.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/runtime/thread.hpp"

using namespace velmora::fw;

TEST(Error, DisplayForms) {
  // Each context() wraps the previous error; plain formatting shows only the outermost text, while
  // {:#} joins the whole chain with ": ", and causes() holds the two below the top.
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: inner");
  EXPECT_EQ(e.causes().size(), 2u);
  Error os = Error::os(ECONNREFUSED);
  // OS errors read as the system's text followed by "(os error N)", and the code stays available
  // through os_code().
  EXPECT_EQ(os.message(), "Connection refused (os error 111)");
  EXPECT_EQ(os.os_code(), ECONNREFUSED);
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 4;
  Result<int> b = Error("no");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "no");
  // A default-constructed Status is success.
  Status s;
  EXPECT_TRUE(s.ok());
}

// Records every panic that reaches the hook; restores the previous hook.
struct HookRecorder {
  std::mutex mu;
  std::vector<PanicInfo> seen;
  PanicHook previous;
  HookRecorder() {
    // take_hook removes the current hook and hands it back, so the destructor can reinstall it.
    previous = take_hook();
    // The hook can run on whichever thread panics, so seen is guarded; tests read it only after
    // those threads have finished.
    set_hook([this](const PanicInfo& i) {
      std::lock_guard lock(mu);
      seen.push_back(i);
    });
  }
  ~HookRecorder() { set_hook(previous); }
};

TEST(Panic, RunsTheHookThenUnwinds) {
  HookRecorder rec;
  int line = 0;
  try {
    // Set to the line of the panic call, which the hook must report as the panic's line.
    line = __LINE__ + 1;
    panic("broken assumption");
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "broken assumption");
  }
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].message, "broken assumption");
  EXPECT_EQ(rec.seen[0].thread, "main");
  EXPECT_EQ(rec.seen[0].line, unsigned(line));
  EXPECT_NE(rec.seen[0].file.find("runtime_test.cpp"), std::string::npos);
  EXPECT_FALSE(rec.seen[0].backtrace.empty());
}

TEST(Panic, ThreadNamesAndForeignExceptions) {
  HookRecorder rec;
  // A Panic, a std exception and a thrown int each end their thread with join() false and reach
  // the hook once; the thread that returns normally records nothing, giving three records.
  auto named = Thread::spawn({.name = "fox-reader"}, [] { panic("x"); });
  ASSERT_TRUE(named.ok());
  EXPECT_FALSE(named->join());
  auto unnamed = Thread::spawn({}, [] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(unnamed.ok());
  EXPECT_FALSE(unnamed->join());
  auto odd = Thread::spawn({}, [] { throw 42; });
  EXPECT_FALSE(odd->join());
  // The stack size is 8u << 20, that is 8388608 bytes.
  auto fine = Thread::spawn({.name = std::nullopt, .stack_size = 8u << 20}, [] {});
  EXPECT_TRUE(fine->join());
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].thread, "fox-reader");
  EXPECT_EQ(rec.seen[1].thread, "unnamed");
  EXPECT_EQ(rec.seen[1].message, "escaped");
  EXPECT_FALSE(rec.seen[2].has_text);
  EXPECT_EQ(rec.seen[2].message, "panic");
}

// Code that fails the ways the program's code can; each notes the line where it fails.
namespace failing {

// Each function stores __LINE__ + 1, the line that fails, just before failing.
unsigned own_line, library_line, odd_line, at_line, nested_line;

[[gnu::noinline]] int read_board_size(const std::string& text) {
  own_line = __LINE__ + 1;
  if (text.empty()) throw std::invalid_argument("no board size");
  return int(text.size());
}

[[gnu::noinline]] double parse_komi(const std::string& text) {
  library_line = __LINE__ + 1;
  // The throw happens inside std::stod, so the expected line is this call and not a line in the
  // library.
  return std::stod(text) + 0.5;
}

[[gnu::noinline]] int count_stones(int n) {
  odd_line = __LINE__ + 1;
  // Throws an int, which carries no text; the case expects the message "panic".
  if (n < 0) throw n;
  return n;
}

[[gnu::noinline]] int nth_move(const std::vector<int>& moves, std::size_t n) {
  at_line = __LINE__ + 1;
  // at() throws out_of_range inside the library; this case compares no message.
  return moves.at(n) + 1;
}

// Its destructor throws and catches an exception of its own while the outer one unwinds.
struct Cleanup {
  // Throws and catches during the outer unwinding; the save_record case requires the record to
  // keep "disk full" and its line.
  ~Cleanup() {
    try {
      throw std::runtime_error("inner");
    } catch (const std::exception&) {
    }
  }
};

[[gnu::noinline]] int save_record(int n) {
  Cleanup cleanup;
  nested_line = __LINE__ + 1;
  if (n >= 0) throw std::runtime_error("disk full");
  return n;
}

}  // namespace failing

TEST(Panic, AnExceptionIsRecordedWhereItWasThrown) {
  struct Case {
    std::string function;
    std::function<int()> body;
    const unsigned* line;
    std::string message;
    bool thrown_there;  // the throw itself is in the function, not in a library below it
  };
  std::string empty;
  std::vector<int> none;
  // The worked inputs are: count_stones(0 - 1) throws -1, nth_move on an empty vector asks for
  // index 3, and save_record(0) throws because 0 >= 0.
  const Case cases[] = {
      {"failing::read_board_size", [&] { return failing::read_board_size(empty); },
       &failing::own_line, "no board size", true},
      // Thrown inside the standard library: placed at the program's call.
      {"failing::parse_komi", [&] { return int(failing::parse_komi(empty + "x")); },
       &failing::library_line, "stod", false},
      {"failing::count_stones", [&] { return failing::count_stones(int(empty.size()) - 1); },
       &failing::odd_line, "panic", true},
      {"failing::nth_move", [&] { return failing::nth_move(none, empty.size() + 3); },
       &failing::at_line, "", false},
      {"failing::save_record", [&] { return failing::save_record(int(empty.size())); },
       &failing::nested_line, "disk full", true},
  };
  // block_on_blocking runs the body on a blocking thread named "blocking" and returns a variant
  // whose index 1 holds a JoinError.
  Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    HookRecorder rec;
    auto r = rt.block_on_blocking(c.body);
    ASSERT_EQ(r.index(), 1u);
    ASSERT_EQ(rec.seen.size(), 1u);
    const PanicInfo& info = rec.seen[0];
    if (!c.message.empty()) {
      EXPECT_EQ(info.message, c.message);
    }
    EXPECT_EQ(info.thread, "blocking");
    EXPECT_TRUE(info.file.ends_with("runtime_test.cpp")) << info.file;
    // The line must be that of the throw site, not of any catch or rethrow in the runtime.
    EXPECT_EQ(info.line, *c.line) << info.backtrace;
    EXPECT_GE(info.column, 1u);
    // The backtrace is the thrower's stack, innermost first: the failing function is in it.
    EXPECT_NE(info.backtrace.find(c.function), std::string::npos) << info.backtrace;
    if (c.thrown_there) {
      // When the throw is in the function itself, frame 0 of the backtrace is that function.
      EXPECT_TRUE(info.backtrace.starts_with("   0: " + c.function)) << info.backtrace;
    }
  }
}

TEST(Mutex, PoisonedWhenAHolderUnwinds) {
  Mutex<int> m(1);
  {
    // lock() returns the guard together with a flag saying whether an earlier holder unwound.
    auto [g, poisoned] = m.lock();
    EXPECT_FALSE(poisoned);
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  HookRecorder rec;
  try {
    // The guard is destroyed while the panic unwinds, which poisons the mutex and keeps the value
    // 3 that was written.
    auto locked = m.lock();
    *locked.guard = 3;
    panic("inside");
  } catch (const Panic&) {
  }
  auto [g, poisoned] = m.lock();
  EXPECT_TRUE(poisoned);
  EXPECT_EQ(*g, 3);  // the state as the panicking holder left it
}

TEST(Runtime, BlockingJobsReportPanicsAndValues) {
  HookRecorder rec;
  Runtime& rt = Runtime::global();
  auto ok = rt.block_on_blocking([] { return 7; });
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok), 7);

  auto bad = rt.block_on_blocking([]() -> int { panic("job \"went\" wrong"); });
  ASSERT_EQ(bad.index(), 1u);
  const JoinError& je = std::get<1>(bad);
  // Quotes inside the message are escaped in the text: job "went" wrong becomes job \"went\"
  // wrong.
  EXPECT_EQ(je.text(),
            fmt::format("task {} panicked with message \"job \\\"went\\\" wrong\"", je.id));

  auto odd = rt.block_on_blocking([]() -> int { throw 5; });
  // A panic without text gives just "task N panicked"; each job gets its own id.
  EXPECT_EQ(std::get<1>(odd).text(), fmt::format("task {} panicked", std::get<1>(odd).id));
  EXPECT_NE(std::get<1>(odd).id, je.id);
}

TEST(Runtime, ContinuationsRunOnWorkersAndSlowJobsDoNotBlockOthers) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  // More slow jobs than workers: the pool must grow, and a quick job still finishes.
  for (int i = 0; i < 6; ++i) rt.spawn_blocking([released] { released.wait(); }, [](auto) {});
  std::promise<std::string> done;
  rt.spawn_blocking(
      [] { return std::string("quick"); },
      [&](JobResult<std::string> r) { done.set_value(std::get<0>(r) + "/" + thread_name()); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The continuation runs on a worker thread, whose name starts with "worker-".
  EXPECT_EQ(f.get().rfind("quick/worker-", 0), 0u);
  EXPECT_GE(rt.blocking_threads(), 7u);
  release.set_value();
}

// Threads of this process as the kernel counts them.
std::size_t os_threads() {
  // Each entry under /proc/self/task is one thread of the process.
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return std::size_t(std::distance(it, std::filesystem::directory_iterator()));
}

TEST(Runtime, ThousandsOfJobsInFlightStayOnBoundedThreadsInOrderOfArrival) {
  constexpr std::size_t kLimit = 4;
  constexpr int kJobs = 3000;
  // A first thread lets a sanitizer runtime start its own helper thread before counting.
  std::thread([] {}).join();
  const std::size_t threads_before = os_threads();
  std::latch held(1), gate(1);
  std::mutex mu;
  std::vector<int> started, answered;
  std::vector<int> values(kJobs, -1);
  std::atomic<int> pending{kJobs};
  std::promise<void> all_answered;
  {
    // One worker, so answers leave in the order the jobs finish.
    Runtime rt(1, PoolLimits{kLimit, kLimit});
    // Builds the continuation for job i, recording the order of answers and the value; the last
    // answer fulfils all_answered.
    auto answer = [&](int i) {
      return [&, i](JobResult<int> r) {
        {
          std::lock_guard lock(mu);
          answered.push_back(i);
          if (r.index() == 0) values[i] = std::get<0>(r);
        }
        if (--pending == 0) all_answered.set_value();
      };
    };
    // All but one thread held until the end; the last one waits at the gate, so every other
    // job is queued behind them.
    for (int i = 0; i < int(kLimit) - 1; ++i)
      rt.spawn_blocking(
          [&held, i] {
            held.wait();
            return i;
          },
          answer(i));
    // Job kLimit - 1, which is job 3, occupies the fourth and last thread until the gate opens.
    rt.spawn_blocking(
        [&gate] {
          gate.wait();
          return int(kLimit) - 1;
        },
        answer(kLimit - 1));
    // Jobs 4 to 2999 find every thread busy and queue.
    for (int i = kLimit; i < kJobs; ++i)
      rt.spawn_blocking(
          [&, i] {
            std::lock_guard lock(mu);
            started.push_back(i);
            return i;
          },
          answer(i));

    // The pool stops at kLimit threads however many jobs are queued; the kernel count allows the
    // one worker plus those four.
    EXPECT_EQ(rt.blocking_threads(), kLimit);
    EXPECT_LE(os_threads(), threads_before + 1 + kLimit);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(started.empty());
      EXPECT_TRUE(answered.empty());
    }

    // Through the one free thread the queue drains strictly in order of arrival.
    gate.count_down();
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Waits for 2997 answers: job 3 and the 2996 queued jobs.
        if (answered.size() == std::size_t(kJobs) - kLimit + 1) break;
      }
      std::this_thread::yield();
    }
    {
      std::lock_guard lock(mu);
      std::vector<int> expected(kJobs - kLimit);
      for (int i = 0; i < int(expected.size()); ++i) expected[i] = i + kLimit;
      EXPECT_EQ(started, expected);
      // Job 3 answers first because it was already running, then 4 to 2999 in the order they
      // arrived.
      expected.insert(expected.begin(), kLimit - 1);
      EXPECT_EQ(answered, expected);
    }
    EXPECT_LE(os_threads(), threads_before + 1 + kLimit);

    // Releases jobs 0 to 2, whose answers come last.
    held.count_down();
    ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
  }
  // Checked after rt is destroyed, so every continuation has run.
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(values[i], i);
  EXPECT_EQ(answered.size(), std::size_t(kJobs));
  EXPECT_LE(os_threads(), threads_before);  // every thread joined with the runtime
}

TEST(Runtime, WaitingJobsNeverHoldUpBlockingJobs) {
  // The first two limits are for Blocking and Waiting: 2 and 3, as the check on the Waiting pool
  // confirms.
  Runtime rt(2, PoolLimits{2, 3});
  std::latch release(1);
  std::atomic<int> waited{0};
  std::promise<void> waits_done;
  // More waiting jobs than the waiting pool has threads: they queue among themselves.
  for (int i = 0; i < 10; ++i)
    rt.spawn_blocking(
        Pool::Waiting, [&release] { release.wait(); },
        [&](auto) {
          if (++waited == 10) waits_done.set_value();
        });
  // A blocking job still runs on a "blocking" thread while all three waiting threads are held.
  auto quick = rt.block_on_blocking([] { return thread_name(); });
  ASSERT_EQ(quick.index(), 0u);
  EXPECT_EQ(std::get<0>(quick), "blocking");
  EXPECT_EQ(rt.blocking_threads(Pool::Waiting), 3u);
  EXPECT_EQ(waited.load(), 0);
  release.count_down();
  ASSERT_EQ(waits_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(Runtime, TeardownAnswersRunningAndQueuedJobs) {
  // Two threads per pool, so twelve jobs leave four running and eight queued.
  auto rt = std::make_unique<Runtime>(2, PoolLimits{2, 2});
  std::latch release(1);
  std::mutex mu;
  std::vector<std::string> outcomes(12);
  std::atomic<int> cancelled{0}, running{0};
  for (int i = 0; i < 12; ++i) {
    // Odd jobs go to Waiting and even jobs to Blocking, six each; two run in each pool and four
    // queue.
    Pool pool = i % 2 ? Pool::Waiting : Pool::Blocking;
    rt->spawn_blocking(
        pool,
        [&, i] {
          ++running;
          release.wait();
          return i;
        },
        [&, i](JobResult<int> r) {
          std::lock_guard lock(mu);
          if (r.index() == 0) {
            outcomes[i] = fmt::format("value {}", std::get<0>(r));
          } else {
            outcomes[i] = std::get<1>(r).text();
            ++cancelled;
          }
        });
  }
  // Two jobs run on each pool; tearing down cancels the other eight at once, then waits
  // for the running four, whose answers must still arrive.
  while (running.load() < 4) std::this_thread::yield();
  // The reset happens on another thread because destruction blocks until the running jobs end, and
  // they end only after the cancellations have been seen.
  std::thread teardown([&] { rt.reset(); });
  while (cancelled.load() < 8) std::this_thread::yield();
  release.count_down();
  teardown.join();
  int values = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    if (outcomes[i] == fmt::format("value {}", i))
      ++values;
    else
      EXPECT_TRUE(outcomes[i].starts_with("task ") && outcomes[i].ends_with(" was cancelled"))
          << outcomes[i];
  }
  // Four running jobs give values and the eight queued ones are cancelled, twelve in all.
  EXPECT_EQ(values, 4);
  EXPECT_EQ(cancelled.load(), 8);
}

TEST(Runtime, EachPoolRunsItsJobsWhileAnotherIsSaturated) {
  // Each name is the thread name that jobs in that pool report.
  const std::pair<Pool, const char*> pools[] = {
      {Pool::Blocking, "blocking"}, {Pool::Waiting, "waiting"}, {Pool::Sockets, "sockets"}};
  for (const auto& [busy, busy_name] : pools) {
    SCOPED_TRACE(busy_name);
    Runtime rt(2, PoolLimits{2, 2, 2});
    std::latch release(1);
    std::atomic<int> finished{0};
    // Every thread of the busy pool held, and more of its jobs queued behind them.
    for (int i = 0; i < 10; ++i)
      rt.spawn_blocking(
          busy, [&release] { release.wait(); }, [&finished](auto) { ++finished; });
    for (const auto& [other, other_name] : pools) {
      if (other == busy) continue;
      std::promise<std::string> ran;
      rt.spawn_blocking(
          other, [] { return thread_name(); },
          [&ran](JobResult<std::string> r) { ran.set_value(std::get<0>(r)); });
      auto f = ran.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << other_name;
      EXPECT_EQ(f.get(), other_name);
    }
    // The busy pool stays at its cap of two threads while the other pools run.
    EXPECT_EQ(rt.blocking_threads(busy), 2u);
    EXPECT_EQ(finished.load(), 0);
    release.count_down();
    while (finished.load() < 10) std::this_thread::yield();
  }
}

// The jobs of a line run one at a time in the order of their places, whatever the order they
// are given in; a place given up is skipped. Jobs waiting for their turn hold no thread.
TEST(Runtime, LineRunsJobsOneAtATimeInTheOrderOfTheirPlaces) {
  constexpr int kJobs = 3000;
  std::thread([] {}).join();
  const std::size_t threads_before = os_threads();
  std::mutex mu;
  std::vector<int> ran, answered, expected;
  std::atomic<int> inside{0}, most{0}, pending{0};
  std::promise<void> all_answered;
  {
    // One worker, so answers leave in the order the jobs finish.
    Runtime rt(1, PoolLimits{4, 1, 1});
    Line line;
    std::vector<Line::Place> places;
    // Places are taken in order 0 to 2999, and that order decides when jobs run, not the order of
    // spawning.
    for (int i = 0; i < kJobs; ++i) places.push_back(line.take());
    auto give = [&](int i) {
      // Every i with i % 7 == 3 (3, 10, 17, …) gives up its place by overwriting it with an empty
      // Place, so its turn is skipped.
      if (i % 7 == 3) {
        places[i] = Line::Place();  // given up
        return;
      }
      rt.spawn_blocking(
          std::move(places[i]),
          [&, i] {
            int now = ++inside;
            // Raises most to the current count; compare_exchange_weak reloads seen and retries if
            // another thread changed it.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
              std::lock_guard lock(mu);
              ran.push_back(i);
            }
            --inside;
            return i;
          },
          [&, i](JobResult<int> r) {
            {
              std::lock_guard lock(mu);
              // A failed job would appear as -1 - i, which never equals a valid index.
              answered.push_back(r.index() == 0 ? std::get<0>(r) : -1 - i);
            }
            if (--pending == 0) all_answered.set_value();
          });
    };
    for (int i = 0; i < kJobs; ++i)
      if (i % 7 != 3) expected.push_back(i);
    // Of the 3000 places, 429 are given up (3 + 7k for k = 0 to 428), leaving 2571 answers to wait
    // for.
    pending = int(expected.size());
    // Given from last to first, from two threads: the first place holds up every other one.
    std::thread other([&] {
      // Odd indices are given from the other thread and even ones from this thread, both
      // descending, so place 0 is given last.
      for (int i = kJobs - 1; i > 0; i -= 2) give(i);
    });
    for (int i = kJobs - 2; i > 0; i -= 2) give(i);
    other.join();
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(ran.empty());
    }
    // Jobs waiting for place 0 hold no blocking thread, and no extra kernel thread beyond the
    // worker.
    EXPECT_EQ(rt.blocking_threads(), 0u);
    EXPECT_LE(os_threads(), threads_before + 1);
    // The pool is free for other work meanwhile.
    auto other_job = rt.block_on_blocking([] { return 5; });
    ASSERT_EQ(other_job.index(), 0u);

    // Giving place 0 unblocks the whole line, which then runs in place order.
    give(0);
    ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    // A line runs one job at a time, so it never needs more than two threads.
    EXPECT_LE(rt.blocking_threads(), 2u);
  }
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(answered, expected);
  // most stays 1, proving no two jobs of the line ran at once.
  EXPECT_EQ(most.load(), 1);
}

TEST(Runtime, TeardownCancelsLineJobsThatFoundNoThread) {
  auto rt = std::make_unique<Runtime>(1, PoolLimits{1, 1, 1});
  std::latch release(1), holding(1);
  // The pool's one thread is held, so the line waits for a thread behind it.
  rt->spawn_blocking_detached([&] {
    holding.count_down();
    release.wait();
  });
  holding.wait();
  Line line;
  std::mutex mu;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i)
    rt->spawn_blocking(
        line.take(), [i] { return i; },
        [&](JobResult<int> r) {
          std::lock_guard lock(mu);
          outcomes.push_back(r.index() == 0 ? "ran" : std::get<1>(r).text());
        });
  // Teardown cancels the three line jobs, which never got a thread, while the held job is still
  // running; the release afterwards lets the destructor finish.
  std::thread teardown([&] { rt.reset(); });
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (outcomes.size() == 3) break;
    }
    std::this_thread::yield();
  }
  release.count_down();
  teardown.join();
  for (const auto& o : outcomes)
    EXPECT_TRUE(o.starts_with("task ") && o.ends_with(" was cancelled")) << o;
}

// One end of a socket pair; the other end is `peer`.
struct Pair {
  // The runtime watches fd; the test writes to peer to make fd readable.
  int fd = -1, peer = -1;
  // Not copyable, so each descriptor is closed once; vector(kSilent) constructs the pairs in
  // place.
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    ::close(fd);
    ::close(peer);
  }
};

TEST(Runtime, WaitsForDescriptorsOnNoThreadOfTheirOwnUntilTheirDeadlines) {
  using Clock = std::chrono::steady_clock;
  using Kind = Readiness::Kind;
  constexpr int kSilent = 300;
  std::thread([] {}).join();
  const std::size_t threads_before = os_threads();
  std::vector<Pair> silent(kSilent);
  Pair slow, quick, ready, pending_at_teardown;
  std::atomic<int> early{0}, timed_out{0};
  std::promise<Readiness> slow_done, ready_done, past_done, bad_done, torn_down;
  {
    Runtime rt(2, PoolLimits{1, 1, 1});
    const auto start = Clock::now();
    // A far deadline first: the reactor sleeps towards it until a nearer one arrives.
    rt.when_ready(slow.fd, POLLIN, start + std::chrono::seconds(600),
                  [&](Readiness r) { slow_done.set_value(r); });
    // Three hundred waits share this 300 ms deadline; each callback counts whether it ran before
    // the deadline and whether it timed out.
    const auto deadline = start + std::chrono::milliseconds(300);
    for (auto& p : silent)
      rt.when_ready(p.fd, POLLIN, deadline, [&, deadline](Readiness r) {
        if (Clock::now() < deadline) ++early;
        if (r.kind == Kind::TimedOut) ++timed_out;
      });
    // However many wait, they hold no thread: the workers and the reactor are all.
    EXPECT_LE(os_threads(), threads_before + 3);
    // Pending waits start no pool thread at all.
    EXPECT_EQ(rt.blocking_threads(Pool::Blocking) + rt.blocking_threads(Pool::Waiting) +
                  rt.blocking_threads(Pool::Sockets),
              0u);

    // The byte is written before the wait is registered, so that wait reports Ready at once.
    ASSERT_EQ(::write(ready.peer, "x", 1), 1);
    rt.when_ready(ready.fd, POLLIN, start + std::chrono::seconds(600),
                  [&](Readiness r) { ready_done.set_value(r); });
    // A deadline already past yields TimedOut even though the descriptor is open.
    rt.when_ready(quick.fd, POLLIN, start - std::chrono::seconds(1),
                  [&](Readiness r) { past_done.set_value(r); });
    // An invalid descriptor yields Failed with EBADF instead of a wait.
    rt.when_ready(-1, POLLIN, start + std::chrono::seconds(600),
                  [&](Readiness r) { bad_done.set_value(r); });

    // Waits up to 60 s and then reads the value; an unset promise would make get() block.
    auto within = [](std::promise<Readiness>& p) {
      auto f = p.get_future();
      EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      return f.get();
    };
    EXPECT_EQ(within(ready_done).kind, Kind::Ready);
    EXPECT_EQ(within(past_done).kind, Kind::TimedOut);
    Readiness bad = within(bad_done);
    EXPECT_EQ(bad.kind, Kind::Failed);
    EXPECT_EQ(bad.error, EBADF);
    // The near deadlines end their waits while the reactor had been sleeping towards the far one.
    for (auto until = Clock::now() + std::chrono::seconds(60);
         timed_out.load() < kSilent && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(timed_out.load(), kSilent);
    EXPECT_EQ(early.load(), 0);

    // The far wait is still pending; its peer speaks.
    ASSERT_EQ(::write(slow.peer, "x", 1), 1);
    EXPECT_EQ(within(slow_done).kind, Kind::Ready);
    // Registered just before the runtime ends, so only teardown can answer it.
    rt.when_ready(pending_at_teardown.fd, POLLIN, Clock::now() + std::chrono::seconds(600),
                  [&](Readiness r) { torn_down.set_value(r); });
  }
  auto f = torn_down.get_future();
  // A zero wait suffices because destruction delivered Cancelled before returning.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get().kind, Readiness::Kind::Cancelled);
}

// Threads idle for ten seconds retire on their own, with no job coming to join them.
TEST(Runtime, IdleThreadsRetire) {
  std::thread([] {}).join();
  const std::size_t threads_before = os_threads();
  // Two Blocking threads, and one each for Waiting and Sockets.
  Runtime rt(1, PoolLimits{2, 1, 1});
  std::latch both(2);
  // Both jobs must arrive at the latch together, which forces two blocking threads to exist at
  // once.
  for (int i = 0; i < 2; ++i) rt.spawn_blocking_detached([&both] { both.arrive_and_wait(); });
  rt.spawn_blocking_detached(Pool::Sockets, [] {});
  // Waits up to 30 s for both pools to drop to zero threads.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       rt.blocking_threads() + rt.blocking_threads(Pool::Sockets) > 0 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rt.blocking_threads(), 0u);
  EXPECT_EQ(rt.blocking_threads(Pool::Sockets), 0u);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       os_threads() > threads_before + 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(os_threads(), threads_before + 1);  // the worker alone
  // The pool grows again afterwards.
  EXPECT_EQ(std::get<0>(rt.block_on_blocking([] { return thread_name(); })), "blocking");
}

TEST(Runtime, JoinErrorTexts) {
  // The fields are id, kind, message and a has-text flag; the message appears only when the flag
  // is set, with a newline escaped as \n.
  EXPECT_EQ((JoinError{7, JoinError::Kind::Cancelled, {}, true}).text(), "task 7 was cancelled");
  EXPECT_EQ((JoinError{8, JoinError::Kind::Panicked, "boom", false}).text(), "task 8 panicked");
  EXPECT_EQ((JoinError{9, JoinError::Kind::Panicked, "a\nb", true}).text(),
            "task 9 panicked with message \"a\\nb\"");
}

TEST(Log, FilterAndTargets) {
  // The Warn filter drops the info record, leaving the warning and the error.
  log::Capture cap(log::LevelFilter::Warn);
  log::warn("velmora_lib::disk_cache", "removing {}: {}", "/x", "denied");
  log::info("velmora_lib::disk_cache", "dropped");
  log::error("velmora_lib::fox_socket", "bad");
  auto e = cap.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].target, "velmora_lib::disk_cache");
  EXPECT_EQ(e[0].message, "removing /x: denied");
  EXPECT_EQ(e[1].level, log::Level::Error);
  EXPECT_EQ(log::level_name(log::Level::Warn), "WARN");
}

TEST(File, WholeReadsWritesAndReplacement) {
  namespace fs = std::filesystem;
  // The directory is named with the process id so that separate runs do not share files.
  fs::path dir = fs::temp_directory_path() / fmt::format("velmora-file-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path f = dir / "a.bin";

  auto missing = file::read_bytes(f);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  std::string big(200000, 'x');
  // An embedded NUL checks that the text read returns every byte, not just a C string.
  big[1] = '\0';
  ASSERT_TRUE(file::write(f, big).ok());
  EXPECT_EQ(file::read_text(f).value(), big);
  ASSERT_TRUE(file::write(f, std::string_view("short")).ok());  // truncates
  EXPECT_EQ(file::read_bytes(f).value(), (std::vector<std::uint8_t>{'s', 'h', 'o', 'r', 't'}));

  ASSERT_TRUE(file::replace(f, "whole").ok());
  EXPECT_EQ(file::read_text(f).value(), "whole");
  // The test expects no a.bin.tmp left beside the target once the replacement is done.
  EXPECT_FALSE(fs::exists(dir / "a.bin.tmp"));

  // A replacement that cannot be renamed into place leaves the old content and no temporary file.
  fs::path d = dir / "folder";
  fs::create_directories(d / "inside");
  // The target is a non-empty directory, so the replacement must fail and leave the directory and
  // its contents as they were.
  auto refused = file::replace(d, "text");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(fs::is_directory(d / "inside"));
  EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
  fs::remove_all(dir);
}
