#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: inner");
  EXPECT_EQ(e.causes().size(), 2u);
  Error os = Error::os(ECONNREFUSED);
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
  Status s;
  EXPECT_TRUE(s.ok());
}

// Records every panic that reaches the hook; restores the previous hook.
struct HookRecorder {
  std::mutex mu;
  std::vector<PanicInfo> seen;
  PanicHook previous;
  HookRecorder() {
    previous = take_hook();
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
  auto named = Thread::spawn({.name = "fox-reader"}, [] { panic("x"); });
  ASSERT_TRUE(named.ok());
  EXPECT_FALSE(named->join());
  auto unnamed = Thread::spawn({}, [] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(unnamed.ok());
  EXPECT_FALSE(unnamed->join());
  auto odd = Thread::spawn({}, [] { throw 42; });
  EXPECT_FALSE(odd->join());
  auto fine = Thread::spawn({.name = std::nullopt, .stack_size = 8u << 20}, [] {});
  EXPECT_TRUE(fine->join());
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].thread, "fox-reader");
  EXPECT_EQ(rec.seen[1].thread, "unnamed");
  EXPECT_EQ(rec.seen[1].message, "escaped");
  EXPECT_FALSE(rec.seen[2].has_text);
  EXPECT_EQ(rec.seen[2].message, "panic");
}

TEST(Mutex, PoisonedWhenAHolderUnwinds) {
  Mutex<int> m(1);
  {
    auto [g, poisoned] = m.lock();
    EXPECT_FALSE(poisoned);
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  HookRecorder rec;
  try {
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
  EXPECT_EQ(je.text(),
            fmt::format("task {} panicked with message \"job \\\"went\\\" wrong\"", je.id));

  auto odd = rt.block_on_blocking([]() -> int { throw 5; });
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
  EXPECT_EQ(f.get().rfind("quick/worker-", 0), 0u);
  EXPECT_GE(rt.blocking_threads(), 7u);
  release.set_value();
}

TEST(Runtime, JoinErrorTexts) {
  EXPECT_EQ((JoinError{7, JoinError::Kind::Cancelled, {}, true}).text(), "task 7 was cancelled");
  EXPECT_EQ((JoinError{8, JoinError::Kind::Panicked, "boom", false}).text(), "task 8 panicked");
  EXPECT_EQ((JoinError{9, JoinError::Kind::Panicked, "a\nb", true}).text(),
            "task 9 panicked with message \"a\\nb\"");
}

TEST(Log, FilterAndTargets) {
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
  fs::path dir = fs::temp_directory_path() / fmt::format("velmora-file-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path f = dir / "a.bin";

  auto missing = file::read_bytes(f);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  std::string big(200000, 'x');
  big[1] = '\0';
  ASSERT_TRUE(file::write(f, big).ok());
  EXPECT_EQ(file::read_text(f).value(), big);
  ASSERT_TRUE(file::write(f, std::string_view("short")).ok());  // truncates
  EXPECT_EQ(file::read_bytes(f).value(), (std::vector<std::uint8_t>{'s', 'h', 'o', 'r', 't'}));

  ASSERT_TRUE(file::replace(f, "whole").ok());
  EXPECT_EQ(file::read_text(f).value(), "whole");
  EXPECT_FALSE(fs::exists(dir / "a.bin.tmp"));

  // A replacement that cannot be renamed into place leaves the old content and no temporary file.
  fs::path d = dir / "folder";
  fs::create_directories(d / "inside");
  auto refused = file::replace(d, "text");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(fs::is_directory(d / "inside"));
  EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
  fs::remove_all(dir);
}
