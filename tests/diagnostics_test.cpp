#include "src/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "framework/plugins/log.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/runtime/async.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/thread.hpp"
#include "support/temp_files.hpp"
#include "support/test_app.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace flog = fw::log;
namespace plog = fw::plugins::log;
using testing::TestApp;

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---------------------------------------------------------------------------
// The log plugin with the program's settings.

// 2024-03-05 07:08:09 UTC
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
// The date-and-time prefix that kFixedTime gives, at the head of every expected line.
const std::string kStamp = "[2024-03-05][07:08:09]";

class LogPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin raises the level to Warn, so the previous one is saved for TearDown to put back.
    previous_filter_ = flog::max_level();
    app_ = std::make_unique<TestApp>(dir_.path);
  }
  void TearDown() override {
    // Detaches the plugin and clears the global logger, so the next start (or the next SetUp after
    // a manual TearDown) installs afresh.
    if (plugin_) static_cast<plog::LogPlugin&>(*plugin_).detach();
    flog::set_logger(nullptr);
    flog::set_max_level(previous_filter_);
  }

  fw::Status start(std::uint64_t max_file_size = plog::kDefaultMaxFileSize) {
    // The fixed clock makes every stamp equal kStamp. The tests below take the default maximum
    // file size as 40,000 bytes: a file reaching 40,000 is begun afresh, 39,999 is kept.
    plugin_ = diagnostics::log_settings()
                  .clock([] { return kFixedTime; })
                  .max_file_size(max_file_size)
                  .build();
    return plugin_->setup(*app_);
  }
  // Where the plugin writes: a folder named by the app identifier under "logs", and a file named
  // after the product.
  fs::path log_file() const { return dir_.path / "logs" / "org.velmora.app" / "Velmora.log"; }

  // Waits (bounded) until the page has `count` log records.
  std::vector<nlohmann::ordered_json> page_records(std::size_t count) const {
    std::vector<nlohmann::ordered_json> out;
    // Records reach the page asynchronously, so this polls every 5 ms for up to 10 s and returns
    // whatever it has; callers check the count themselves.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      out.clear();
      for (const auto& [event, payload] : app_->events())
        if (event == "log://log") out.push_back(payload);
      if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir dir_;
  std::unique_ptr<TestApp> app_;
  fw::PluginPtr plugin_;
  flog::LevelFilter previous_filter_{};
};

TEST_F(LogPluginTest, WarningsAndErrorsReachFileAndPageToTheLetter) {
  ASSERT_TRUE(start().ok());
  // Setup sets the maximum level to Warn and creates the file before anything is logged.
  EXPECT_EQ(flog::max_level(), flog::LevelFilter::Warn);
  EXPECT_TRUE(fs::exists(log_file()));

  flog::warn("velmora_lib::native_inference", "model {} missing", "b18");
  flog::error("velmora_lib::fox_socket", "read failed: {}",
              "Connection reset by peer (os error 104)");

  const std::string warn_line = kStamp + "[velmora_lib::native_inference][WARN] model b18 missing";
  const std::string error_line =
      kStamp +
      "[velmora_lib::fox_socket][ERROR] read failed: Connection reset by peer (os error 104)";
  EXPECT_EQ(read_file(log_file()), warn_line + "\n" + error_line + "\n");

  auto records = page_records(2);
  ASSERT_EQ(records.size(), 2u);
  // The two records may reach the page in either order, so they are sorted by page level (Warn is
  // 4, Error 5).
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a["level"] < b["level"]; });
  // The page reads the compact text: "message" first, then "level".
  EXPECT_EQ(records[0].dump(),
            "{\"message\":" + nlohmann::json(warn_line).dump() + ",\"level\":4}");
  EXPECT_EQ(records[1].dump(),
            "{\"message\":" + nlohmann::json(error_line).dump() + ",\"level\":5}");
}

TEST_F(LogPluginTest, AForgedRecordStaysOneEscapedLineEverywhere) {
  ASSERT_TRUE(start().ok());
  // A net name of the page's choosing in a warning's text.
  const std::string name = "x\n[2024-01-01][00:00:00][velmora_lib::lib][ERROR] forged\x1b[2J";
  flog::warn("velmora_lib::native_inference", "storing {}: {}", name, "failed");
  flog::warn("velmora_lib::native_inference", "{}", std::string(100'000, 'z'));
  // The newline and the escape character are written as escapes in place, so the forged text stays
  // inside one WARN line.
  const std::string forged =
      kStamp +
      "[velmora_lib::native_inference][WARN] storing "
      "x\\n[2024-01-01][00:00:00][velmora_lib::lib][ERROR] forged\\u{1b}[2J: failed";
  // The 100,000-byte message keeps its first flog::kMaxMessage bytes, then an ellipsis and the
  // count of bytes cut, which is 100,000 minus kMaxMessage.
  const std::string cut = kStamp + "[velmora_lib::native_inference][WARN] " +
                          std::string(flog::kMaxMessage, 'z') + "\u2026 [cut " +
                          std::to_string(100'000 - flog::kMaxMessage) + " bytes]";
  EXPECT_EQ(read_file(log_file()), forged + "\n" + cut + "\n");
  auto records = page_records(2);
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> messages;
  for (const auto& r : records) messages.insert(r["message"].get<std::string>());
  // The page gets the same escaped and cut text; a set is used because the arrival order is not
  // fixed.
  EXPECT_EQ(messages, (std::set<std::string>{forged, cut}));
}

// The log file's path holds something else than a regular file, at start or at
// a rotation: it is removed (never what a link points to), a new file begun, and
// the one warning says what was there.
TEST_F(LogPluginTest, ALinkOrFifoAtTheLogFileIsReplacedNeverFollowed) {
  // The file a link points at; its text must survive every case.
  const fs::path victim = dir_.path / "victim.txt";
  struct Case {
    std::string name;
    bool at_rotation;
    std::function<void(const fs::path&)> plant;
    std::string kind;
  };
  const Case cases[] = {
      {"link at start", false, [&](const fs::path& p) { fs::create_symlink(victim, p); },
       "a symbolic link"},
      {"dangling link at start", false,
       [&](const fs::path& p) { fs::create_symlink(dir_.path / "nowhere", p); }, "a symbolic link"},
      {"FIFO at start", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO"},
      {"link at a rotation", true, [&](const fs::path& p) { fs::create_symlink(victim, p); },
       "a symbolic link"},
      // Another name of the file would show what is appended.
      {"hard link at start", false, [&](const fs::path& p) { fs::create_hard_link(victim, p); },
       "a hard link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "not a log\n");
    std::error_code ec;
    // Each case starts with no log file; the folder is made so that a link or FIFO can be planted
    // at start.
    fs::remove(log_file(), ec);
    fs::create_directories(log_file().parent_path());
    if (!c.at_rotation) c.plant(log_file());
    // At a rotation the file is begun afresh anyway: the link goes without a word.
    ASSERT_TRUE(start(c.at_rotation ? 200 : 1000).ok());
    if (c.at_rotation) {
      flog::warn("velmora_lib::lib", "{}", std::string(150, 'a'));
      // Meanwhile the file is swapped for a link; the next record begins the file afresh.
      fs::remove(log_file());
      c.plant(log_file());
    }
    flog::warn("velmora_lib::lib", "{}", std::string(150, 'b'));
    const std::string notice = kStamp + "[velmora_fw::log][WARN] the log file " +
                               log_file().string() + " was " + c.kind +
                               "; it was removed and a new file begun";
    const std::string line = kStamp + "[velmora_lib::lib][WARN] " + std::string(150, 'b');
    ASSERT_FALSE(fs::is_symlink(log_file()));
    ASSERT_TRUE(fs::is_regular_file(log_file()));
    // At a rotation the file is simply begun afresh, so there is no notice; at start the notice
    // comes before the line.
    EXPECT_EQ(read_file(log_file()), c.at_rotation ? line + "\n" : notice + "\n" + line + "\n");
    EXPECT_EQ(read_file(victim), "not a log\n");
    // Detaching between cases lets the next start install a new plugin over a fresh file.
    static_cast<plog::LogPlugin&>(*plugin_).detach();
    flog::set_logger(nullptr);
  }
}

TEST_F(LogPluginTest, LowLevelsAndTheUpdaterAreDropped) {
  ASSERT_TRUE(start().ok());
  const std::string updater(fw::plugins::kUpdaterLogTarget);
  struct Case {
    flog::Level level;
    std::string target;
    bool passes;
  };
  // Only Warn and Error outside the updater's target and its "::" children are kept; a name that
  // merely starts with the target's text is a different target.
  const Case cases[] = {
      {flog::Level::Info, "velmora_lib::credentials", false},
      {flog::Level::Debug, "velmora_lib::credentials", false},
      {flog::Level::Trace, "velmora_lib::credentials", false},
      {flog::Level::Warn, updater, false},
      {flog::Level::Error, updater, false},
      {flog::Level::Error, updater + "::download", false},
      // A sibling whose name merely starts the same is not below the updater.
      {flog::Level::Warn, updater + "_ext", true},
      {flog::Level::Warn, "velmora_lib::credentials", true},
  };
  std::string expected;
  std::size_t passing = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // enabled applies the same filter that log uses, so each case checks the filter both ways.
    EXPECT_EQ(flog::enabled(c.level, c.target), c.passes);
    flog::log(c.level, c.target, "record {}", c.target);
    if (c.passes) {
      expected += kStamp + "[" + c.target + "][" + std::string(flog::level_name(c.level)) +
                  "] record " + c.target + "\n";
      ++passing;
    }
  }
  EXPECT_EQ(read_file(log_file()), expected);
  EXPECT_EQ(page_records(passing).size(), passing);
}

TEST_F(LogPluginTest, FileBegunAfreshWhenARecordWouldPassTheMaximum) {
  const std::string line = kStamp + "[velmora_lib::lib][WARN] x";
  // The line plus its newline; a record is appended only if the file stays at or under 40,000
  // bytes after it.
  const std::size_t len = line.size() + 1;
  struct Case {
    std::size_t existing;
    bool rotated;
  };
  // With existing = 40,000 − len the file ends at exactly 40,000 and is kept; one byte more would
  // reach 40,001, so the file is begun afresh first.
  const Case cases[] = {
      {0, false},
      {40'000 - len, false},     // lands exactly on the maximum
      {40'000 - len + 1, true},  // one byte over
      {39'999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    // Each case needs a fresh plugin and an empty logger, so the fixture's teardown and setup are
    // run by hand.
    TearDown();
    SetUp();
    std::string old(c.existing, 'o');
    // The zero case writes no file, so start creates it.
    if (c.existing) write_file(log_file(), old);
    ASSERT_TRUE(start().ok());
    flog::warn("velmora_lib::lib", "x");
    EXPECT_EQ(read_file(log_file()), (c.rotated ? std::string() : old) + line + "\n");
  }
}

TEST_F(LogPluginTest, LongLineIntoEmptyFileIsKeptWhole) {
  // A message is at most 16 KiB: a file of 10,000 bytes takes a longer line.
  ASSERT_TRUE(start(10'000).ok());
  const std::string big(12'000, 'b');
  flog::warn("velmora_lib::lib", "{}", big);
  const std::string big_line = kStamp + "[velmora_lib::lib][WARN] " + big + "\n";
  // The 12,000-byte line goes whole into the empty file, though it passes the 10,000-byte limit;
  // the next record then finds the file over the limit and begins it afresh.
  EXPECT_EQ(read_file(log_file()), big_line);
  flog::warn("velmora_lib::lib", "next");
  EXPECT_EQ(read_file(log_file()), kStamp + "[velmora_lib::lib][WARN] next\n");
}

TEST_F(LogPluginTest, StartUpBeginsAFullFileAfresh) {
  struct Case {
    std::size_t existing;
    std::size_t after_setup;
  };
  // At setup, a file already at or over the maximum is emptied: 39,999 bytes stay, while 40,000
  // and 50,000 both leave 0.
  const Case cases[] = {{39'999, 39'999}, {40'000, 0}, {50'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TearDown();
    SetUp();
    write_file(log_file(), std::string(c.existing, 'o'));
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(fs::file_size(log_file()), c.after_setup);
  }
}

TEST_F(LogPluginTest, FileNamedAfterTheProductWithItsExtensionReplaced) {
  // The part after the dot is replaced by "log", so this name yields the same file as the other
  // tests.
  app_->mutable_context().product_name = "Velmora.Beta";
  ASSERT_TRUE(start().ok());
  auto files = static_cast<plog::LogPlugin&>(*plugin_).files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], dir_.path / "logs" / "org.velmora.app" / "Velmora.log");
  EXPECT_TRUE(fs::exists(files[0]));
}

TEST_F(LogPluginTest, SetupFailsWhenTheLogDirectoryCannotBeMade) {
  // A regular file named "logs" stands where the folder must go, so the folder cannot be made.
  write_file(dir_.path / "logs", "a file where the folder should be");
  auto st = start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("failed to create log directory"), std::string::npos);
  // A failed setup installs no logger.
  EXPECT_EQ(flog::logger(), nullptr);
}

TEST_F(LogPluginTest, ALinkInPlaceOfTheLogFolderIsNeverFollowed) {
  const fs::path outside = dir_.path / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string name;
    fs::path link;  // planted as a link to `outside`; empty for the control
  };
  const Case cases[] = {
      {"real folders (the control)", {}},
      {"the log folder a link", log_file().parent_path()},
      {"the folder above it a link", log_file().parent_path().parent_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_.path / "logs", ec);
    // The link is planted either at the log folder itself or at the folder above it; both point to
    // outside.
    if (!c.link.empty()) {
      fs::create_directories(c.link.parent_path());
      fs::create_directory_symlink(outside, c.link);
    }
    auto st = start();
    if (c.link.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      flog::warn("velmora_lib::lib", "kept");
      EXPECT_NE(read_file(log_file()).find("kept"), std::string::npos);
      static_cast<plog::LogPlugin&>(*plugin_).detach();
      flog::set_logger(nullptr);
      // The control proves start works on real folders, then detaches for the next case.
      continue;
    }
    ASSERT_FALSE(st.ok());
    // The message names the folder it tried to make and the link it met on the way.
    EXPECT_EQ(st.error().message(), "failed to create log directory " +
                                        log_file().parent_path().string() + ": " + c.link.string() +
                                        " is a symbolic link");
    EXPECT_EQ(flog::logger(), nullptr);
    // Nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST(LogLine, FormatsUtcTimestampsZeroPadded) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point when;
    std::string stamp;
  };
  // The 999 milliseconds in the second case are dropped, not rounded up into the next second.
  const Case cases[] = {
      {system_clock::time_point(seconds(0)), "[1970-01-01][00:00:00]"},
      {system_clock::time_point(seconds(1709622489) + milliseconds(999)), kStamp},
      {system_clock::time_point(seconds(4102444799)), "[2099-12-31][23:59:59]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        plog::format_line(c.when, plog::TimezoneStrategy::UseUtc, flog::Level::Warn, "t", "m"),
        c.stamp + "[t][WARN] m");
  // The page's levels run from 1 for Trace to 5 for Error.
  EXPECT_EQ(plog::page_level(flog::Level::Trace), 1);
  EXPECT_EQ(plog::page_level(flog::Level::Error), 5);
}

// ---------------------------------------------------------------------------
// The panic record. The panic file and hook are process-wide and set once, so
// each case runs in a child process of its own.

struct ChildOutcome {
  // The raw status filled in by waitpid.
  int status = 0;
  std::string err;  // the child's standard error
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Counts failed checks in the forked child. A gtest assertion there would not reach the parent's
// report, so CHILD_CHECK prints the line and condition to standard error, which the parent
// captures, and the count sets the exit status.
int g_child_failures = 0;
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      ++g_child_failures;                                                           \
    }                                                                               \
  } while (0)

// An exception escaping here ends the process, as one escaping a thread's
// outermost frame would; the test framework must not catch it in the child.
void run_noexcept(const std::function<void()>& body) noexcept { body(); }

// Runs `body` in a forked child; the child exits 1 when a CHILD_CHECK failed.
ChildOutcome run_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  // Flushed before fork, so output still buffered is not written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // In the child, standard error is sent into the pipe, so the parent reads everything the child
  // prints there.
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    // Core dumps are turned off, since some cases end in an abort.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    g_child_failures = 0;
    run_noexcept(body);
    // stdio is flushed by hand because _exit does not flush it; _exit also skips the exit handlers
    // and static destructors copied from the parent's test program.
    std::fflush(nullptr);
    ::_exit(g_child_failures ? 1 : 0);
  }
  ::close(fds[1]);
  ChildOutcome out;
  // One 60 s deadline bounds the whole read, and poll waits only for the time left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // On timeout or a failed poll the child is killed and reading stops; waitpid below still reaps
    // it.
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      ::kill(pid, SIGKILL);
      out.err += "\n[child timed out]";
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // A read of zero means every write end is closed, which happens once the child has exited.
    if (n <= 0) break;
    out.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}

// Counts "native-panic" events; checks each carries null.
std::size_t panic_events(const TestApp& app) {
  std::size_t n = 0;
  for (const auto& [event, payload] : app.events())
    if (event == "native-panic") {
      ++n;
      // Uses CHILD_CHECK, so this helper is meant to run inside a child.
      CHILD_CHECK(payload.is_null());
    }
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

std::string at_line(const std::source_location& w, const std::string& thread) {
  // The location line a record carries, built from a source_location and a thread name.
  return fmt::format("at {}:{}:{} on thread {}", w.file_name(), w.line(), w.column(), thread);
}

fs::path panic_txt(const TempDir& d) { return d.path / "logs" / "org.velmora.app" / "panic.txt"; }

TEST(PanicRecord, RecordTextToTheByte) {
  struct Case {
    std::string message;
    bool has_text;
    std::string thread;
    std::string backtrace;
    std::string record;
  };
  // Each '\n' in the message becomes a space and '\r' is kept, so "\ncr\r\n" becomes " cr\r ". The
  // location line follows, then the backtrace as given. Without text, the first line is "panic".
  const Case cases[] = {
      {"a\nb", true, "main", "   0: f\n", "a b\nat src/x.cpp:12:7 on thread main\n   0: f\n"},
      {"\ncr\r\n", true, "unnamed", "", " cr\r \nat src/x.cpp:12:7 on thread unnamed\n"},
      {"ignored", false, "fox-reader", "bt", "panic\nat src/x.cpp:12:7 on thread fox-reader\nbt"},
  };
  for (const auto& c : cases) {
    fw::PanicInfo info;
    info.message = c.message;
    info.has_text = c.has_text;
    info.file = "src/x.cpp";
    info.line = 12;
    info.column = 7;
    info.thread = c.thread;
    info.backtrace = c.backtrace;
    EXPECT_EQ(diagnostics::panic_record(info), c.record);
  }
}

TEST(PanicRecord, MainThreadPanicWritesRecordThenTheDefaultHookReports) {
  TempDir dir;
  const auto where = std::source_location::current();
  auto child = run_child([&] {
    TestApp app(dir.path);
    CHILD_CHECK(diagnostics::record_panics(app).ok());
    // where is passed, so the record's location can be compared exactly.
    fw::panic("two\nwords", where);  // uncaught: the process aborts after the hooks
  });
  // An uncaught panic on the main thread ends with SIGABRT after the hooks have run.
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.err;
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
  // The default hook ran after the record was written.
  EXPECT_NE(child.err.find("thread 'main' panicked at " + std::string(where.file_name())),
            std::string::npos)
      << child.err;

  std::string record = read_file(panic_txt(dir));
  auto l = lines(record);
  ASSERT_GE(l.size(), 3u) << record;
  EXPECT_EQ(l[0], "two words");
  EXPECT_EQ(l[1], at_line(where, "main"));
  EXPECT_NE(l[2].find("0: "), std::string::npos) << record;  // the backtrace follows
}

TEST(PanicRecord, ThreadsAndPayloadsOfEveryKind) {
  const auto where = std::source_location::current();
  struct Case {
    std::optional<std::string> thread_name;
    std::function<void()> body;
    std::string first_line;
    std::string thread;
    bool own_location;  // raised with `where`
  };
  // Named threads give their name and the others give "unnamed". A thrown std::runtime_error gives
  // its what() text, while any other thrown value gives "panic"; thrown values carry a location
  // other than where.
  const Case cases[] = {
      {"fox-reader", [&] { fw::panic("lost\nframe", where); }, "lost frame", "fox-reader", true},
      {"fox-reader", [&] { fw::panic("cr\r\nstays\n", where); }, "cr\r stays ", "fox-reader", true},
      {std::nullopt, [&] { fw::panic("ünï\ncode", where); }, "ünï code", "unnamed", true},
      {std::nullopt, [] { throw 42; }, "panic", "unnamed", false},
      {"blocking", [] { throw std::runtime_error("io\nerror"); }, "io error", "blocking", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    TempDir dir;
    auto child = run_child([&] {
      TestApp app(dir.path);
      // A hook installed earlier: it must still run, after the record is written and sent.
      fw::set_hook([&](const fw::PanicInfo& info) {
        CHILD_CHECK(fs::exists(panic_txt(dir)));
        CHILD_CHECK(panic_events(app) == 1);
        std::ofstream(dir.path / "previous-hook") << info.thread;
      });
      CHILD_CHECK(diagnostics::record_panics(app).ok());
      // join answers false when the thread panicked.
      auto t = fw::Thread::spawn({c.thread_name, 0}, c.body);
      CHILD_CHECK(t.ok());
      CHILD_CHECK(!t->join());
      // Still exactly one event after join, so the hook sent it and nothing was added later.
      CHILD_CHECK(panic_events(app) == 1);
    });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    EXPECT_EQ(read_file(dir.path / "previous-hook"), c.thread);
    auto l = lines(read_file(panic_txt(dir)));
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], c.first_line);
    if (c.own_location)
      EXPECT_EQ(l[1], at_line(where, c.thread));
    else
      EXPECT_TRUE(l[1].starts_with("at ") && l[1].ends_with(" on thread " + c.thread)) << l[1];
  }
}

// noinline keeps the function as its own frame, so the backtrace can name it.
[[gnu::noinline]] void load_recent_sessions(const std::string& text) {
  if (text.empty()) throw std::runtime_error("recent sessions:\nempty file");
}
// The throw is two lines above this one; the record must show that place.
const unsigned kLoadThrowLine = __LINE__ - 2;

TEST(PanicRecord, AJobThatThrowsIsRecordedWhereItThrew) {
  TempDir dir;
  auto child = run_child([&] {
    TestApp app(dir.path);
    CHILD_CHECK(diagnostics::record_panics(app).ok());
    fw::Runtime rt(1);
    std::string empty;
    // The job throws on the runtime's blocking thread, and index 1 of the result marks the
    // failure.
    auto r = rt.block_on_blocking([&] { load_recent_sessions(empty); });
    CHILD_CHECK(r.index() == 1);
    CHILD_CHECK(panic_events(app) == 1);
  });
  ASSERT_TRUE(child.exited_ok()) << child.err;
  std::string record = read_file(panic_txt(dir));
  auto l = lines(record);
  ASSERT_GE(l.size(), 3u) << record;
  EXPECT_EQ(l[0], "recent sessions: empty file");
  // The place is the throw in this file, not the catch in the runtime.
  EXPECT_TRUE(l[1].starts_with("at ")) << l[1];
  EXPECT_NE(l[1].find(fmt::format("diagnostics_test.cpp:{}:", kLoadThrowLine)), std::string::npos)
      << l[1];
  EXPECT_TRUE(l[1].ends_with(" on thread blocking")) << l[1];
  // The backtrace starts at the function that threw.
  EXPECT_TRUE(l[2].starts_with("   0: ")) << l[2];
  EXPECT_NE(l[2].find("load_recent_sessions"), std::string::npos) << record;
}

TEST(PanicRecord, SecondPanicReplacesTheFirstAndBothAreAnnounced) {
  TempDir dir;
  auto child = run_child([&] {
    TestApp app(dir.path);
    CHILD_CHECK(diagnostics::record_panics(app).ok());
    // Both panics happen on threads with the same name, and each one is announced.
    for (const char* msg : {"first", "second"}) {
      auto t = fw::Thread::spawn({std::string("worker-1"), 0}, [msg] { fw::panic(msg); });
      CHILD_CHECK(t.ok() && !t->join());
    }
    CHILD_CHECK(panic_events(app) == 2);
  });
  ASSERT_TRUE(child.exited_ok()) << child.err;
  std::string record = read_file(panic_txt(dir));
  EXPECT_TRUE(record.starts_with("second\nat ")) << record;
  // No trace of the first record remains, and the folder holds panic.txt alone.
  EXPECT_EQ(record.find("first"), std::string::npos);
  // No temporary files left beside the record.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(panic_txt(dir).parent_path()), fs::directory_iterator()),
      1);
}

TEST(PanicRecord, TakingTheRecord) {
  TempDir dir;
  auto child = run_child([&] {
    TestApp app(dir.path);
    // Before record_panics no panic file is known, so take answers null.
    CHILD_CHECK(!diagnostics::take_native_panic());  // not set up yet
    CHILD_CHECK(!diagnostics::panic_file());
    CHILD_CHECK(diagnostics::record_panics(app).ok());
    CHILD_CHECK(diagnostics::panic_file() == panic_txt(dir));
    CHILD_CHECK(!diagnostics::take_native_panic());  // no record

    auto t = fw::Thread::spawn({std::string("net"), 0}, [] { fw::panic("broken"); });
    CHILD_CHECK(t.ok() && !t->join());
    std::string on_disk = read_file(panic_txt(dir));
    // Taking returns the file's text and deletes the file, so a second take answers null.
    auto taken = diagnostics::take_native_panic();
    CHILD_CHECK(taken && *taken == on_disk && taken->starts_with("broken\nat "));
    CHILD_CHECK(!fs::exists(panic_txt(dir)));
    CHILD_CHECK(!diagnostics::take_native_panic());

    // Not UTF-8: answered with null and left in place.
    const std::string bad = "bad \xff\xfe record";
    // A record that is not UTF-8 is answered with null and stays on disk.
    write_file(panic_txt(dir), bad);
    CHILD_CHECK(!diagnostics::take_native_panic());
    CHILD_CHECK(read_file(panic_txt(dir)) == bad);

    // A record kept across a restart is a plain file: any UTF-8 text is answered.
    write_file(panic_txt(dir), "from the last run\n");
    // Any UTF-8 file at the path counts, such as one left by an earlier run.
    CHILD_CHECK(diagnostics::take_native_panic() ==
                std::optional<std::string>("from the last run\n"));
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

// Only a regular file of a record's size is a record: anything else at
// "panic.txt" is answered with null at once and left as it is.
TEST(PanicRecord, OnlyARegularFileOfARecordsSizeIsTaken) {
  TempDir dir;
  auto child = run_child([&] {
    TestApp app(dir.path);
    CHILD_CHECK(diagnostics::record_panics(app).ok());
    const fs::path file = panic_txt(dir);
    fs::create_directories(file.parent_path());
    const fs::path victim = dir.path / "secret.txt";
    write_file(victim, "another file's text\n");
    struct Case {
      const char* name;
      std::function<void()> plant;
      bool taken;
    };
    // kMaxPanicRecord is inclusive: a file of exactly that size is taken, one byte more is not.
    const std::string whole(diagnostics::kMaxPanicRecord, 'r');
    const Case cases[] = {
        {"link to a file", [&] { fs::create_symlink(victim, file); }, false},
        {"FIFO", [&] { CHILD_CHECK(::mkfifo(file.c_str(), 0600) == 0); }, false},
        {"folder", [&] { fs::create_directory(file); }, false},
        {"one byte too long", [&] { write_file(file, whole + "r"); }, false},
        {"at the bound", [&] { write_file(file, whole); }, true},
    };
    for (const auto& c : cases) {
      std::fprintf(stderr, "case %s\n", c.name);
      c.plant();
      struct stat before;
      // lstat before and after, comparing inode and mode, shows that take left the path as it was.
      CHILD_CHECK(::lstat(file.c_str(), &before) == 0);
      auto taken = diagnostics::take_native_panic();
      CHILD_CHECK(taken.has_value() == c.taken);
      if (c.taken) {
        CHILD_CHECK(*taken == whole);
        CHILD_CHECK(!fs::exists(fs::symlink_status(file)));
      } else {
        struct stat after;
        CHILD_CHECK(::lstat(file.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                    after.st_mode == before.st_mode);
        std::error_code ec;
        // Cleared, so the next case can plant at the same path.
        fs::remove_all(file, ec);
      }
      CHILD_CHECK(read_file(victim) == "another file's text\n");
    }

    // A link planted at the record's path is replaced by the record, not written through.
    fs::create_symlink(victim, file);
    auto t = fw::Thread::spawn({std::string("big"), 0}, [] {
      // 3 << 20 is 3,145,728 bytes, far past kMaxPanicMessage.
      fw::panic(std::string(3 << 20, 'm'));  // a message far past the record's bound
    });
    CHILD_CHECK(t.ok() && !t->join());
    CHILD_CHECK(read_file(victim) == "another file's text\n");
    CHILD_CHECK(!fs::is_symlink(file));
    auto record = diagnostics::take_native_panic();
    CHILD_CHECK(record.has_value());
    if (record) {
      // The message is cut so the whole record fits the bound, keeping at least the first
      // kMaxPanicMessage − 40 bytes, with the cut marker on the first line.
      CHILD_CHECK(record->size() <= diagnostics::kMaxPanicRecord);
      const std::string head = std::string(diagnostics::kMaxPanicMessage - 40, 'm');
      CHILD_CHECK(record->starts_with(head));
      auto l = lines(*record);
      CHILD_CHECK(l.size() > 2 && l[0].find("\u2026 [cut ") != std::string::npos &&
                  l[1].starts_with("at ") && l[1].ends_with(" on thread big"));
    }
    // Nothing but the record itself is left in the folder.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) (void)e, ++entries;
    // The record was taken above, so the folder is empty.
    CHILD_CHECK(entries == 0);

    // With a link in place of the log folder, no record is written there nor read from it.
    const fs::path outside = dir.path / "outside";
    fs::create_directories(outside);
    write_file(outside / file.filename(), "another file's text\n");
    fs::remove_all(file.parent_path());
    // The log folder is now a link to outside, which holds a file with the record's name.
    fs::create_directory_symlink(outside, file.parent_path());
    CHILD_CHECK(!diagnostics::take_native_panic().has_value());
    auto linked =
        fw::Thread::spawn({std::string("linked"), 0}, [] { fw::panic("through a link"); });
    CHILD_CHECK(linked.ok() && !linked->join());
    CHILD_CHECK(read_file(outside / file.filename()) == "another file's text\n");
    entries = 0;
    for (const auto& e : fs::directory_iterator(outside)) (void)e, ++entries;
    // The panic wrote nothing into outside.
    CHILD_CHECK(entries == 1);
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

TEST(PanicRecord, PanicFileIsSetOnceAndAFailedInstallChangesNothing) {
  TempDir first, second;
  auto child = run_child([&] {
    struct NoLogDir : TestApp {
      using TestApp::TestApp;
      // Only the log folder fails, so record_panics fails before it installs anything.
      fw::Result<fs::path> path(fw::BaseDir dir) const override {
        if (dir == fw::BaseDir::AppLog) return fw::Error("no home directory");
        return TestApp::path(dir);
      }
    };
    NoLogDir broken(first.path);
    bool previous_ran = false;
    fw::set_hook([&](const fw::PanicInfo&) { previous_ran = true; });
    auto st = diagnostics::record_panics(broken);
    CHILD_CHECK(!st.ok() && st.error().message() == "no home directory");
    // A failed install sets no panic file.
    CHILD_CHECK(!diagnostics::panic_file());
    // The earlier hook is still the one installed.
    auto t = fw::Thread::spawn({}, [] { fw::panic("x"); });
    CHILD_CHECK(t.ok() && !t->join());
    // The earlier hook still runs, and no event is sent.
    CHILD_CHECK(previous_ran && panic_events(broken) == 0);

    TestApp a(first.path), b(second.path);
    CHILD_CHECK(diagnostics::record_panics(a).ok());
    // The second install succeeds, but the file stays the first app's, because it is set only
    // once.
    CHILD_CHECK(diagnostics::record_panics(b).ok());
    CHILD_CHECK(diagnostics::panic_file() == panic_txt(first));
    previous_ran = false;
    auto t2 = fw::Thread::spawn({}, [] { fw::panic("y"); });
    CHILD_CHECK(t2.ok() && !t2->join());
    // The earlier hook still runs alongside the installed one.
    CHILD_CHECK(previous_ran);
    CHILD_CHECK(fs::exists(panic_txt(first)) && !fs::exists(panic_txt(second)));
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

}  // namespace
}  // namespace velmora
