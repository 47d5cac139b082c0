// The shell's pieces without a display: XDG paths, the single-instance
// message, the window-state file and restore rules, pop-ups and bringing the
// main window forward.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "framework/app/paths.hpp"
#include "framework/codec/json_read.hpp"
#include "framework/ipc/acl.hpp"
#include "framework/plugins/core.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/window_state.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "framework/webview/window.hpp"
#include "src/context.hpp"
#include "src/main_window.hpp"
#include "support/recorder.hpp"
#include "support/test_app.hpp"
#include "support/single_instance_listener.hpp"
#include "support/unix_client.hpp"

namespace fw = velmora::fw;
namespace fs = std::filesystem;
namespace si = velmora::fw::plugins::single_instance;
namespace ws = velmora::fw::plugins::window_state;

namespace {

// Turns a fixed map into the environment lookup that resolve_dir takes, so cases never read the
// real process environment. A name missing from the map reads as unset (nullopt), which is not the
// same as a name mapped to an empty string. The lambda captures the map by value, so the lookup
// stays valid after the caller's map is gone.
fw::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each case gives one environment, one base directory and the path expected for the identifier
// "a.b". Without an XDG variable the directory falls under HOME, and AppLog is the data directory
// plus "logs": with HOME "/h" it is "/h/.local/share/a.b/logs". A set, absolute XDG variable
// replaces the HOME-based root.
TEST(Paths, XdgVariablesAndDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    fw::BaseDir dir;
    std::string want;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, fw::BaseDir::AppCache, "/h/.cache/a.b"},
      {{{"HOME", "/h"}}, fw::BaseDir::AppLog, "/h/.local/share/a.b/logs"},
      {{{"HOME", "/h"}}, fw::BaseDir::AppConfig, "/h/.config/a.b"},
      {{{"HOME", "/h"}}, fw::BaseDir::AppData, "/h/.local/share/a.b"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}}, fw::BaseDir::AppCache, "/c/a.b"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, fw::BaseDir::AppLog, "/d/a.b/logs"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}, fw::BaseDir::AppConfig, "/x/a.b"},
      // Relative or empty XDG values do not count.
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}, fw::BaseDir::AppConfig, "/h/.config/a.b"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", ""}}, fw::BaseDir::AppCache, "/h/.cache/a.b"},
  };
  // ASSERT ends the case on an error and prints its message, so the next line never dereferences
  // an empty result.
  for (const auto& c : cases) {
    auto got = fw::resolve_dir(c.dir, "a.b", env_of(c.env));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->string(), c.want);
  }
}

// The socket sits directly in /tmp. Its name is the identifier with each '.' and '-' turned into
// '_', followed by "_si.sock". Underscores and letter case are left as they are, as the third case
// shows.
TEST(SingleInstance, SocketPathReplacesDotsAndHyphens) {
  EXPECT_EQ(si::socket_path("a.b-c"), "/tmp/a_b_c_si.sock");
  EXPECT_EQ(si::socket_path("org.velmora.app"), "/tmp/org_velmora_app_si.sock");
  EXPECT_EQ(si::socket_path("X_y.Z"), "/tmp/X_y_Z_si.sock");
}

TEST(SingleInstance, MessageLayoutAndRoundTrip) {
  // Worked layout: the working directory "/w d" (4 bytes), two NUL bytes (6), then the arguments
  // with one NUL between each: "/bin/velmora" (18), NUL (19), "--x" (22), NUL (23), and the empty
  // third argument adds nothing. The message is therefore 23 bytes long.
  std::string m = si::encode_message("/w d", {"/bin/velmora", "--x", ""});
  // The explicit length 23 is needed because the literal holds NULs, and a plain C string would
  // stop at the first one.
  EXPECT_EQ(m, std::string("/w d\0\0/bin/velmora\0--x\0", 23));
  auto decoded = si::decode_message(m);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->first, "/w d");
  // Decoding must give back the empty last argument as a third element, even though in the message
  // it shows only as the trailing separator.
  EXPECT_EQ(decoded->second, (std::vector<std::string>{"/bin/velmora", "--x", ""}));
}

TEST(SingleInstance, InvalidUtf8IsRefusedAndMissingSeparatorTolerated) {
  // The sender replaces what is not UTF-8; a message that still holds such
  // bytes did not come from a launch of the program.
  EXPECT_EQ(si::encode_message(std::string("/t\xff", 3), {"a\xfe"}),
            std::string("/t\xEF\xBF\xBD\0\0a\xEF\xBF\xBD", 11));
  // Each case is a malformed message paired with the exact error decode_message must give. Indexes
  // count from the start of the whole message, not from the start of the field. In "/t\0\0a\xfe"
  // the bad byte lies in the arguments, yet it is reported at index 5. The third case ends partway
  // through a multi-byte sequence, so it gets the "incomplete" wording instead.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("/t\xff\0\0a", 6), "invalid utf-8 sequence of 1 bytes from index 2"},
      {std::string("/t\0\0a\xfe", 6), "invalid utf-8 sequence of 1 bytes from index 5"},
      {std::string("/t\0\0\xe2\x82", 6), "incomplete utf-8 byte sequence from index 4"},
  };
  // The expected text is streamed into ASSERT_FALSE, so a message that was wrongly accepted names
  // the error it should have given. error() is read only after that assertion has passed.
  for (const auto& c : cases) {
    auto decoded = si::decode_message(c.bytes);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error().message(), c.error);
  }
  // Without the two-NUL separator, the whole input is taken as the working directory with an empty
  // argument list; the message is not refused.
  auto only = si::decode_message("no-separator");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->first, "no-separator");
  EXPECT_TRUE(only->second.empty());
  // An empty working directory (it could not be determined).
  EXPECT_EQ(si::encode_message("", {"p"}), std::string("\0\0p", 3));
}

using Listener = velmora::testing::SingleInstanceListener;
using velmora::testing::send_all;
using velmora::testing::unique;

// A socket file at `path` that nobody listens on, as a killed instance leaves it.
void leave_stale_socket(const std::string& path) {
  // Binding creates the socket file on disk. Closing the descriptor without ever listening leaves
  // that file behind with nothing accepting on it, so a connect to it fails.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy includes the terminating NUL, so the path plus one byte has to fit in sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // An ASSERT inside a void helper returns only from the helper; the test that called it carries
  // on.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

// How many connections wait on a listening (non-blocking) socket, accepting them all.
int accept_waiting(int listener) {
  int n = 0;
  // Because the listener is non-blocking, accept4 returns a negative value once no connection is
  // queued, which ends the loop. Each accepted connection is closed at once and counted.
  // SOCK_CLOEXEC marks each accepted descriptor close-on-exec.
  for (int conn; (conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) close(conn);
  return n;
}

TEST(SingleInstance, LaunchesAtOnceLeaveExactlyOneListener) {
  // 100 rounds, each with 12 simultaneous claims on a fresh identifier. Every round must end with
  // exactly one Listening and eleven Running, whichever launch wins.
  constexpr int kRounds = 100, kLaunches = 12;
  for (int round = 0; round < kRounds; ++round) {
    // unique gives each round its own identifier, so sockets and locks left by earlier rounds or
    // other tests cannot interfere.
    std::string id = unique("org.velmora.si-race.");
    std::string path = si::socket_path(id), lock = si::lock_path(id);
    // Odd rounds plant a stale socket first. claim must then clear it away and still let only one
    // launch bind.
    if (round % 2) leave_stale_socket(path);  // half the rounds start after a crash
    std::vector<si::Claim> claims(kLaunches);
    // The latch holds every thread until all 12 have arrived, so the claims start as close
    // together as the scheduler allows.
    std::latch start(kLaunches);
    std::vector<std::thread> launches;
    for (int i = 0; i < kLaunches; ++i) {
      launches.emplace_back([&, i] {
        start.arrive_and_wait();
        claims[i] = si::claim(path, lock);
      });
    }
    for (auto& t : launches) t.join();
    // A Failed claim is counted in neither total, so one would make the two counts add up to less
    // than 12 and trip one of the asserts below.
    int listening = 0, running = 0, listener = -1;
    for (const auto& c : claims) {
      if (c.kind == si::Claim::Kind::Listening) ++listening, listener = c.fd;
      if (c.kind == si::Claim::Kind::Running) ++running;
    }
    ASSERT_EQ(listening, 1) << "round " << round;
    ASSERT_EQ(running, kLaunches - 1) << "round " << round;
    // Every other launch is connected to that one listener, through the file now at the path.
    EXPECT_EQ(accept_waiting(listener), kLaunches - 1) << "round " << round;
    // stat follows the path to whatever is bound there now. The winner's recorded device and inode
    // must match it. That shows the winner listens through the file now at the path, and not
    // through one that another launch unlinked or replaced.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    for (const auto& c : claims) {
      if (c.kind == si::Claim::Kind::Listening) {
        EXPECT_TRUE(st.st_dev == c.dev && st.st_ino == c.ino) << "round " << round;
      }
    }
    // Each round removes its own socket and lock files, so 100 rounds leave nothing behind in
    // /tmp.
    unlink(path.c_str());
    unlink(lock.c_str());
  }
}

TEST(SingleInstance, ClaimFindsWhatIsAtThePath) {
  using Kind = si::Claim::Kind;
  // Each case prepares the socket path or the lock path, claims once, and then checks four things:
  // the kind returned, the single warning (matched as a substring), that nothing at a failed path
  // was replaced, and that no decoy was connected to.
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& lock)> prepare;
    Kind want;
    std::string warning;  // held by the one warning, if any
  };
  std::vector<int> keep;    // listeners the cases leave running
  std::vector<int> decoys;  // listeners reached only through a planted link
  const std::vector<Case> cases = {
      {"nothing there", [](auto&, auto&) {}, Kind::Listening, ""},
      {"stale file", [](auto& path, auto&) { leave_stale_socket(path); }, Kind::Listening, ""},
      // Anything but a socket of this user's is neither connected to nor removed.
      {"a plain file", [](auto& path, auto&) { std::ofstream(path) << "x"; }, Kind::Failed,
       "is not a socket; starting without single-instance"},
      {"a folder", [](auto& path, auto&) { fs::create_directory(path); }, Kind::Failed,
       "is not a socket; starting without single-instance"},
      {"a link to a socket of this user",
       [&](auto& path, auto& lock) {
         // The decoy is a real listening socket of this user at another path. The only thing wrong
         // in this case is that the claimed path is a symbolic link to it.
         si::Claim decoy = si::claim(path + ".decoy", lock + ".decoy");
         ASSERT_EQ(decoy.kind, Kind::Listening);
         // std::exchange takes the descriptor out of the Claim and leaves -1 in its place, so the
         // test owns it and closes it at the end.
         decoys.push_back(std::exchange(decoy.fd, -1));
         // create_symlink(target, link) makes the link at path, pointing at the decoy.
         fs::create_symlink(path + ".decoy", path);
       },
       Kind::Failed, "is a symbolic link; starting without single-instance"},
      {"a link to nothing", [](auto& path, auto&) { fs::create_symlink(path + ".none", path); },
       Kind::Failed, "is a symbolic link; starting without single-instance"},
      {"a running instance",
       [&](auto& path, auto& lock) {
         // A first claim on the same path and lock becomes the running instance, which the claim
         // under test must then find and report as Running.
         si::Claim first = si::claim(path, lock);
         ASSERT_EQ(first.kind, Kind::Listening);
         keep.push_back(std::exchange(first.fd, -1));
       },
       Kind::Running, ""},
      // A lock that cannot be taken leaves the launch as it was without one.
      {"the lock is a folder", [](auto&, auto& lock) { fs::create_directory(lock); },
       Kind::Listening, "cannot lock "},
      {"a path too long", [](auto&, auto&) {}, Kind::Failed,
       "single-instance socket path too long: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each iteration, so each case sees only the warnings logged after its own
    // construction.
    fw::log::Capture capture(fw::log::LevelFilter::Warn);
    std::string id = unique("org.velmora.si-claim.");
    // 120 extra characters push the socket path past what sun_path can hold. This case's prepare
    // does nothing, so the length alone must make the claim fail.
    if (c.name == "a path too long") id += std::string(120, 'x');
    std::string path = si::socket_path(id), lock = si::lock_path(id);
    c.prepare(path, lock);
    si::Claim got = si::claim(path, lock);
    EXPECT_EQ(got.kind, c.want);
    auto warnings = capture.messages(fw::log::Level::Warn, "velmora_fw::single_instance");
    if (c.warning.empty()) {
      // The streamed warnings[0] is evaluated only when the expectation fails, that is, only when
      // the vector is not empty, so it never reads past the end.
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
    struct stat after;
    // lstat does not follow links, so a planted link is judged as the link itself. Whatever sits
    // at the path after a failed claim, whether file, folder or link, must not have become a
    // socket.
    if (got.kind == Kind::Failed && lstat(path.c_str(), &after) == 0) {
      EXPECT_FALSE(S_ISSOCK(after.st_mode)) << "what was at the path was replaced";
    }
    // A connection waiting on a decoy would mean claim followed the link to it; every decoy must
    // have none.
    for (int decoy : decoys) EXPECT_EQ(accept_waiting(decoy), 0) << "the decoy was reached";
    if (got.kind == Kind::Listening) {
      // The listener took the path: a later launch reaches it.
      si::Claim next = si::claim(path, lock);
      EXPECT_EQ(next.kind, Kind::Running);
      // Exactly one connection waits: the one made by the second claim just above.
      EXPECT_EQ(accept_waiting(got.fd), 1);
    }
    std::error_code ec;
    // The error_code overload of remove reports a missing path instead of throwing, so paths a
    // case never created are simply skipped.
    for (const std::string& p : {path, lock, path + ".decoy", lock + ".decoy"}) fs::remove(p, ec);
  }
  // Listeners are closed only after all cases have run, so each running instance stays reachable
  // for as long as its case needs it.
  for (int fd : keep) close(fd);
  for (int fd : decoys) close(fd);
}

// A forked child takes the lock and then blocks forever, like a launch stopped between taking the
// lock and binding. A claim in this process must wait on that lock and go on only once the child's
// death releases it.
TEST(SingleInstance, LockOfAKilledLaunchBlocksNoLaterOne) {
  std::string id = unique("org.velmora.si-killed.");
  std::string path = si::socket_path(id), lock = si::lock_path(id);
  // The pipe lets the child report that it holds the lock: the parent's blocking one-byte read
  // returns only after flock has succeeded in the child.
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A launch stopped between taking the lock and binding.
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // _exit ends the child without running atexit handlers or flushing inherited stdio buffers.
    // The parent sees the failure as its read returning 0 instead of 1.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!write(held[1], "h", 1);
    // pause in a loop keeps the child, and with it the lock, alive until SIGKILL arrives.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking forever if
  // the child exits without writing.
  close(held[1]);
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1) << "the child did not take the lock";
  close(held[0]);

  // killed is atomic because the launch thread reads it while the main thread sets it.
  // killed_first is written by that thread and read only after the promise is fulfilled, which
  // orders the two accesses.
  std::atomic<bool> killed{false};
  bool killed_first = false;
  std::promise<si::Claim::Kind> result;
  std::thread launch([&] {
    si::Claim got = si::claim(path, lock);
    // Read right after claim returns. It is true only if claim was still blocked at the moment the
    // main thread set the flag, just before the kill.
    killed_first = killed.load();
    result.set_value(got.kind);
  });
  // Give the launch time to reach the lock; it waits there until the holder dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The flag is set before the kill, so a claim that returns once the lock is free is certain to
  // see it.
  killed = true;
  kill(child, SIGKILL);
  // waitpid reaps the child. Once it has exited, its descriptors, and with them its flock, are
  // gone.
  waitpid(child, nullptr, 0);
  auto done = result.get_future();
  // The 20-second bound turns a claim that never returns into a test failure instead of a hang.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the lock of a killed launch was never released";
  EXPECT_EQ(done.get(), si::Claim::Kind::Listening);
  EXPECT_TRUE(killed_first) << "the launch did not wait for the lock";
  launch.join();
  unlink(path.c_str());
  unlink(lock.c_str());
}

// The hand-over is sent before the application is released. The listener must hold it back and
// deliver it only afterwards, and the built flag recorded with the delivery shows whether it did.
TEST(SingleInstance, HandOversWaitUntilTheApplicationIsBuilt) {
  Listener l(true);
  l.hand_over("/early");
  // Time enough for a listener that does not wait to deliver it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  l.app().release();
  auto got = l.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/early");
  EXPECT_TRUE(got[0].built) << "a hand-over arrived before the other plugins were set up";
}

// The callback given to the listener blocks on its first call until release is set, and meanwhile
// many complete messages pile up on the socket. Every one must be delivered afterwards, each
// exactly once.
TEST(SingleInstance, BurstWhileTheCallbackIsBusyLosesNoHandOver) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Listener l(false, [&] {
    std::unique_lock lock(mu);
    // Only the first call blocks; later calls return at once, so the rest of the burst flows
    // through.
    if (entered) return;
    entered = true;
    cv.notify_all();
    // The condition-variable wait releases mu while it is blocked, so the main thread can take the
    // mutex to see entered and later to set release.
    cv.wait(lock, [&] { return release; });
  });
  l.hand_over("/first");
  {
    std::unique_lock lock(mu);
    // Waiting here until the callback is inside guarantees the burst is sent while the listener is
    // held up, and not before its first delivery.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  // Complete messages queue up on the socket while the listener is held up.
  const std::size_t burst = 3 * si::kMaxPending;
  for (std::size_t i = 0; i < burst; ++i) l.hand_over("/burst-" + std::to_string(i));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto got = l.wait_for(burst + 1);
  ASSERT_EQ(got.size(), burst + 1);
  std::set<std::string> cwds;
  for (const auto& h : got) cwds.insert(h.cwd);
  // The count and the set of distinct working directories together show that every message arrived
  // and none arrived twice: burst + 1 unique values from burst + 1 deliveries.
  EXPECT_EQ(cwds.size(), burst + 1);
}

// One client sends only part of its message, then another sends a whole one. The whole one must be
// delivered while the partial one is still open. The partial one must still be delivered once it
// is finished.
TEST(SingleInstance, SlowSenderHoldsUpNoLaterHandOver) {
  Listener l;
  int slow = l.connect_client();
  ASSERT_GE(slow, 0) << "no listener at " << l.path();
  std::string slow_message = si::encode_message("/slow", {"/bin/velmora", "--late"});
  // The first 9 bytes are "/slow", the two NULs and the first two bytes of the first argument, so
  // the message stops partway through an argument.
  ASSERT_TRUE(send_all(slow, std::string_view(slow_message).substr(0, 9)));

  int fast = l.connect_client();
  ASSERT_GE(fast, 0);
  ASSERT_TRUE(send_all(fast, si::encode_message("/fast", {"/bin/velmora", "velmora://x"})));
  // Half-closing the write side tells the listener the message is complete; the connection itself
  // stays open.
  shutdown(fast, SHUT_WR);
  auto first = l.wait_for(1);
  // Only the fast message may have arrived by now, since the slow one is still incomplete.
  ASSERT_EQ(first.size(), 1u) << "the hand-over waited behind the slow connection";
  EXPECT_EQ(first[0].cwd, "/fast");
  EXPECT_EQ(first[0].args, (std::vector<std::string>{"/bin/velmora", "velmora://x"}));
  // Served by the listener's own thread, not a pool shared with command jobs.
  EXPECT_EQ(first[0].thread, "single-instance");

  // The slow connection is still read to its end.
  ASSERT_TRUE(send_all(slow, std::string_view(slow_message).substr(9)));
  // This half-close completes the slow message, which must then be delivered second.
  shutdown(slow, SHUT_WR);
  auto both = l.wait_for(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].cwd, "/slow");
  EXPECT_EQ(both[1].args, (std::vector<std::string>{"/bin/velmora", "--late"}));
  close(fast);
  close(slow);
}

// The message is well-formed except for one bad byte. It must be dropped with exactly one warning,
// and the listener must still serve a later, valid message.
TEST(SingleInstance, MessageThatIsNotUtf8IsDroppedWithAWarning) {
  fw::log::Capture capture(fw::log::LevelFilter::Warn);
  Listener l;
  int bad = l.connect_client();
  ASSERT_GE(bad, 0);
  // The 19 bytes are "/t", two NULs, "/bin/velmora" and one NUL (17 bytes so far), then two more
  // bytes; the first of these sits at index 17, the index the warning names.
  ASSERT_TRUE(send_all(bad, std::string("/t\0\0/bin/velmora\0\xc3(", 19)));
  shutdown(bad, SHUT_WR);
  // The listener closes the connection once it has dropped the message.
  char c;
  // recv blocks until the listener closes its end and then returns 0. So the warnings are checked
  // only after the message has been handled.
  EXPECT_EQ(recv(bad, &c, 1, 0), 0);
  close(bad);
  EXPECT_EQ(capture.messages(fw::log::Level::Warn, "velmora_fw::single_instance"),
            std::vector<std::string>{
                "reading a single-instance message: invalid utf-8 sequence of 1 bytes from index "
                "17"});

  // The next connection is served normally, so dropping the bad message did not stop the listener.
  int good = l.connect_client();
  ASSERT_GE(good, 0);
  ASSERT_TRUE(send_all(good, si::encode_message("/ok", {"/bin/velmora"})));
  shutdown(good, SHUT_WR);
  auto got = l.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/ok");
  close(good);
}

// The client sends one byte every 100 ms and never half-closes, so its message is never complete.
// The listener must close the connection once kReadLimitMs has passed, warn once, and deliver
// nothing.
TEST(SingleInstance, ConnectionThatTricklesPastTheReadLimitIsDropped) {
  fw::log::Capture capture(fw::log::LevelFilter::Warn);
  Listener l;
  int slow = l.connect_client();
  ASSERT_GE(slow, 0);
  // One byte every 100 ms keeps the connection busy but never complete.
  bool dropped = false;
  // At one byte per 100 ms, a limit of L ms gives 3L/100 rounds: three times the limit, a wide
  // margin past it.
  const int rounds = 3 * si::kReadLimitMs / 100;
  for (int i = 0; i < rounds && !dropped; ++i) {
    char c;
    // MSG_DONTWAIT makes the check non-blocking. A result of -1 with nothing to read means the
    // connection is still open; 0 means the listener has closed it.
    ssize_t r = recv(slow, &c, 1, MSG_DONTWAIT);
    // A send can also fail once the listener has closed. MSG_NOSIGNAL makes it return an error
    // instead of raising SIGPIPE in the test process.
    if (r == 0 || send(slow, "x", 1, MSG_NOSIGNAL) < 0) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(slow);
  EXPECT_TRUE(dropped) << "the connection was still open after " << rounds << " rounds";
  EXPECT_EQ(capture.messages(fw::log::Level::Warn, "velmora_fw::single_instance"),
            std::vector<std::string>{fmt::format(
                "a single-instance message was not complete within {} ms", si::kReadLimitMs)});
  // wait_for(0) only collects what has been delivered, and the trickled bytes must have produced
  // nothing.
  EXPECT_TRUE(l.wait_for(0).empty());
}

TEST(SingleInstance, ExitRemovesTheSocketAndStopsListening) {
  Listener l;
  ASSERT_TRUE(fs::exists(l.path()));
  // on_exit must unlink the socket file and stop listening, so a later connect finds no listener;
  // connect_client reports that as -1.
  l.plugin()->on_exit(l.app());
  EXPECT_FALSE(fs::exists(l.path()));
  EXPECT_EQ(l.connect_client(), -1);
}

TEST(SingleInstance, ExitLeavesAFileThatTookItsPlace) {
  Listener l;
  // The file is deleted under the running instance and a later one binds anew.
  ASSERT_EQ(unlink(l.path().c_str()), 0);
  // With the first instance's file unlinked, a new claim finds the path empty and binds and
  // listens there.
  si::Claim later = si::claim(l.path(), si::lock_path(l.app().context().identifier));
  ASSERT_EQ(later.kind, si::Claim::Kind::Listening);
  // on_exit of the first instance must leave the new file alone, because it is not the file that
  // instance bound.
  l.plugin()->on_exit(l.app());
  EXPECT_TRUE(fs::exists(l.path()));
  int fd = l.connect_client();
  EXPECT_GE(fd, 0) << "the later instance's socket was removed";
  // The client connected above reached the later listener, so exactly one connection waits on it.
  EXPECT_EQ(accept_waiting(later.fd), 1);
  if (fd >= 0) close(fd);
}

TEST(WindowState, FileKeepsKeyOrderAndRoundTrips) {
  ws::WindowState s;
  s.width = 900;
  s.height = 700;
  s.x = -20;
  s.y = 150;
  s.prev_x = 10;
  s.prev_y = 20;
  s.maximized = true;
  // The file is a JSON object keyed by window label. Each entry has ten keys in a fixed order,
  // indented by two spaces per level. visible, decorated and fullscreen were not set here, so they
  // show their defaults: true, true and false.
  std::string text = ws::encode_file({{"main", s}});
  EXPECT_EQ(text,
            "{\n  \"main\": {\n    \"width\": 900,\n    \"height\": 700,\n    \"x\": -20,\n"
            "    \"y\": 150,\n    \"prev_x\": 10,\n    \"prev_y\": 20,\n    \"maximized\": true,\n"
            "    \"visible\": true,\n    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}");
  // Decoding the encoded text must give back an equal state, all ten fields included.
  auto back = ws::decode_file(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["main"], s);
}

TEST(WindowState, MalformedInputGivesNoEntry) {
  // Every text here must give an empty table. The reasons are: not JSON, not an object, an entry
  // that is not an object, a field of the wrong type, or a number outside its field's range. Those
  // ranges are unsigned 32-bit for width and height and signed 32-bit for x and y, and 1.5 is
  // refused rather than truncated.
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"main": 3})",
      R"({"main": {"width": "wide"}})",
      R"({"main": {"width": -1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1, "height": 1, "x": 3000000000, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      // Past the i64 range: must not wrap to -5.
      R"({"main": {"width": 1, "height": 1, "x": 18446744073709551611, "y": 0, "prev_x": 0,
          "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
          "fullscreen": false}})",
      R"({"main": {"width": 18446744073709551615, "height": 1, "x": 0, "y": 0, "prev_x": 0,
          "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
          "fullscreen": false}})",
      R"({"main": {"width": 4294967296, "height": 1, "x": 0, "y": 0, "prev_x": 0,
          "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
          "fullscreen": false}})",
      R"({"main": {"width": 1, "height": 1, "x": 0, "y": -2147483649, "prev_x": 0,
          "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
          "fullscreen": false}})",
      R"({"main": {"width": 1.5, "height": 1, "x": 0, "y": 0, "prev_x": 0,
          "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
          "fullscreen": false}})",
  };
  // Each text holds only the entry "main", so an empty result means that entry was rejected.
  for (const char* text : bad) EXPECT_TRUE(ws::decode_file(text).empty()) << text;

  // The extremes of each field's type are kept.
  auto edge = ws::decode_file(
      R"({"main": {"width": 4294967295, "height": 1, "x": -2147483648, "y": 2147483647,
          "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
          "fullscreen": false}})");
  // These are the bounds: 4294967295 is the largest width, and -2147483648 and 2147483647 are the
  // limits for x and y. Each must come back unchanged.
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge["main"].width, 4294967295u);
  EXPECT_EQ(edge["main"].x, -2147483648);
  EXPECT_EQ(edge["main"].y, 2147483647);
}

// Nesting is counted with the file's own object as level 1. kJsonMaxDepth - 1 nested arrays inside
// a member therefore reach exactly the bound and are still read. One level more and the whole file
// is refused with one warning, and that warning's text puts the bound at 512.
TEST(WindowState, FileNestedPastTheBoundIsNotReadAndSaysSo) {
  const std::string entry =
      R"("main": {"width": 800, "height": 600, "x": 1, "y": 2, "prev_x": 3, "prev_y": 4,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false})";
  // Builds the valid entry plus a member "x" holding `levels` empty arrays nested inside one
  // another; with levels 2 this is "x": [[]].
  auto with_member = [&](std::size_t levels) {
    return "{" + entry + R"(, "x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Row {
    std::string name;
    std::string text;
    bool read;
  };
  // The file's own object is the first level.
  const Row rows[] = {
      {"a member at the bound", with_member(fw::kJsonMaxDepth - 1), true},
      {"a member one level past it", with_member(fw::kJsonMaxDepth), false},
      {"200,000 levels", with_member(200'000), false},
      {"200,000 unclosed levels", std::string(200'000, '['), false},
  };
  // Every row that is not read must give exactly the depth warning. That includes the unclosed
  // row, which is also malformed, so the depth must be found before the text is rejected for
  // anything else.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fw::log::Capture capture;
    auto table = ws::decode_file(row.text);
    auto warnings = capture.messages(fw::log::Level::Warn, "velmora_fw::window_state");
    if (row.read) {
      ASSERT_EQ(table.size(), 1u);
      EXPECT_EQ(table["main"].width, 800u);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_TRUE(table.empty());
      EXPECT_EQ(warnings, std::vector<std::string>{
                              "the window-state file is nested deeper than 512 levels; it is "
                              "not read"});
    }
  }
}

// Two side-by-side monitors: a covers x 0..1920, b covers x 1920..3200 with height 1024. A window
// is on a monitor only if its rectangle overlaps one. At x -800 with width 800 its right edge is
// 0, which touches a without overlapping it, so false. At -700 it covers -700..100 by -500..100,
// so true. y 1080 begins at a's bottom edge and below b's, and a zero size overlaps nothing.
TEST(WindowState, OnSomeMonitor) {
  std::vector<fw::Monitor> monitors = {{"a", 0, 0, 1920, 1080, 1.0},
                                       {"b", 1920, 0, 1280, 1024, 1.0}};
  struct Case {
    int x, y;
    unsigned w, h;
    bool want;
  };
  const Case cases[] = {
      {100, 100, 800, 600, true}, {3000, 500, 100, 100, true},   {-700, -500, 800, 600, true},
      {-800, 0, 800, 600, false}, {5000, 5000, 800, 600, false}, {0, 1080, 100, 100, false},
      {100, 100, 0, 0, false},
  };
  for (const auto& c : cases) {
    ws::WindowState s;
    s.x = c.x;
    s.y = c.y;
    s.width = c.w;
    s.height = c.h;
    EXPECT_EQ(ws::on_some_monitor(s, monitors), c.want) << c.x << "," << c.y;
  }
  // With no monitors, no window is on one. WindowState{0, 0, 1, 1} sets width and height to 0 and
  // x and y to 1.
  EXPECT_FALSE(ws::on_some_monitor(ws::WindowState{0, 0, 1, 1}, {}));
}

TEST(WindowState, RestoredPlaceIsThePlaceUsed) {
  const std::vector<fw::Monitor> monitors = {{"a", 0, 0, 1920, 1080, 1.0},
                                             {"b", 1920, 0, 1280, 1024, 1.0}};
  struct Case {
    std::string name;
    ws::WindowState s;
    std::optional<std::tuple<int, int, std::string>> want;  // x, y, monitor
  };
  // The fields are given in the order width, height, x, y, prev_x, prev_y, maximized. A normal
  // window is placed at x, y. A maximized one is placed at prev_x, prev_y, and that place is
  // checked against the monitors using the saved size. The result names the monitor hit, b for
  // 2500,100. A zero size gives nothing even when maximized.
  const Case cases[] = {
      {"normal", {900, 700, 300, 200, -30000, -30000}, std::tuple(300, 200, "a")},
      {"normal off every monitor", {900, 700, 5000, 5000, 300, 200}, std::nullopt},
      {"maximized", {900, 700, 5000, 5000, 300, 200, true}, std::tuple(300, 200, "a")},
      {"maximized, previous place off every monitor",
       {800, 600, 50, 50, -30000, -30000, true},
       std::nullopt},
      {"maximized, previous place partly on a monitor",
       {800, 600, 50, 50, -700, -500, true},
       std::tuple(-700, -500, "a")},
      {"maximized, previous place just off", {800, 600, 50, 50, -800, 0, true}, std::nullopt},
      {"maximized on the second monitor",
       {800, 600, 50, 50, 2500, 100, true},
       std::tuple(2500, 100, "b")},
      // A saved size large enough reaches a monitor from far away; the frame is fitted later.
      {"maximized, huge", {100000, 100000, 50, 50, -30000, -30000, true},
       std::tuple(-30000, -30000, "a")},
      {"no size", {0, 0, 50, 50, 50, 50, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt means the window is not placed; the restore test shows this as no position request
    // at all.
    auto got = ws::restored_place(c.s, monitors);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(std::tuple(got->x, got->y, got->monitor.name), *c.want);
  }
}

// The arguments are the outer position, the inner (page) size, the outer size including the frame,
// and the work area. The frame is outer minus inner, here 10 by 56. A side that overflows gets
// area minus frame, so 1920 - 10 = 1910 and 1080 - 56 = 1024, and that coordinate moves to the
// area's edge. A side that fits keeps its size and coordinate: in "only too tall", width 1000 and
// x 300 stay, while the height becomes 1024 and y becomes 0.
TEST(WindowState, FitFrame) {
  const fw::Area screen{0, 0, 1920, 1080}, panel{0, 52, 1920, 1028},
      second{1920, 0, 1280, 1024};
  struct Case {
    std::string name;
    std::pair<int, int> pos;
    std::pair<unsigned, unsigned> inner, outer;
    fw::Area area;
    std::optional<std::pair<std::pair<unsigned, unsigned>, std::pair<int, int>>> want;
  };
  // In "a frame larger than the area" the frame is 250 by 250 against a 200 by 200 area, so area
  // minus frame would be negative, and the inner size becomes 1 by 1 instead. "below a panel"
  // gives 1028 - 56 = 972 at y 52.
  const Case cases[] = {
      {"page as large as the screen", {0, 0}, {1920, 1080}, {1930, 1136}, screen,
       std::pair(std::pair(1910u, 1024u), std::pair(0, 0))},
      {"and away from the corner", {300, 200}, {1920, 1080}, {1930, 1136}, screen,
       std::pair(std::pair(1910u, 1024u), std::pair(0, 0))},
      {"below a panel", {0, 0}, {1920, 1028}, {1930, 1084}, panel,
       std::pair(std::pair(1910u, 972u), std::pair(0, 52))},
      {"on the second monitor", {2000, 0}, {1280, 1024}, {1290, 1080}, second,
       std::pair(std::pair(1270u, 968u), std::pair(1920, 0))},
      {"only too tall", {300, 100}, {1000, 1080}, {1010, 1136}, screen,
       std::pair(std::pair(1000u, 1024u), std::pair(300, 0))},
      {"a frame larger than the area", {0, 0}, {50, 50}, {300, 300}, fw::Area{0, 0, 200, 200},
       std::pair(std::pair(1u, 1u), std::pair(0, 0))},
      // Frames that fit keep their size and place, even partly off the screen.
      {"ordinary", {200, 150}, {900, 700}, {910, 756}, screen, std::nullopt},
      {"exactly the screen", {0, 0}, {1910, 1024}, {1920, 1080}, screen, std::nullopt},
      {"partly off", {1500, 900}, {900, 700}, {910, 756}, screen, std::nullopt},
      {"no area", {0, 0}, {1920, 1080}, {1930, 1136}, fw::Area{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt means nothing needs to change. An outer frame exactly the size of the area counts as
    // fitting, and a default Area asks for no fitting at all.
    auto got = ws::fit_frame(c.pos, c.inner, c.outer, c.area);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(std::pair(got->inner, got->position), *c.want);
  }
}

// centred takes the main window's scale factor, its physical position and size, and the pop-up's
// logical width and height, and returns a logical position. Physical values are divided by the
// scale first, so at scale 2 case two matches case one: x = 100 + (1400 - 400) / 2 = 600 and y =
// 50 + (946 - 300) / 2 = 373.
TEST(MainWindow, PopupCentring) {
  struct Case {
    double s;
    std::pair<int, int> pos;
    std::pair<unsigned, unsigned> size;
    double w, h, x, y;
  };
  // Each axis is handled on its own. In the last case x centres to 300, while y would be (100 -
  // 300) / 2 = -100 and is kept at the top edge, 0.
  const Case cases[] = {
      {1.0, {100, 50}, {1400, 946}, 400, 300, 600, 373},
      {2.0, {200, 100}, {2800, 1892}, 400, 300, 600, 373},
      // Larger than the main window: lines up with its left and top edges.
      {1.0, {100, 50}, {300, 200}, 400, 300, 100, 50},
      {1.0, {0, 0}, {1000, 100}, 400, 300, 300, 0},
  };
  for (const auto& c : cases) {
    auto [x, y] = velmora::main_window::centred(c.s, c.pos, c.size, c.w, c.h);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
}

// A relative entry URL is joined to the development server's address when dev is set, and to the
// frontend origin otherwise. A URL with its own scheme, such as about:blank, is used as written
// either way.
TEST(Windows, PageOfAnEntryFollowsTheApplicationUrl) {
  fw::Context ctx;
  ctx.dev_url = "http://localhost:5173/";
  ctx.frontend_origin = "https://app.example/";
  fw::WindowConfig entry;
  entry.url = "index.html";
  ctx.dev = true;
  EXPECT_EQ(fw::window_options_from_config(ctx, entry).url, "http://localhost:5173/index.html");
  ctx.dev = false;
  EXPECT_EQ(fw::window_options_from_config(ctx, entry).url, "https://app.example/index.html");
  entry.url = "about:blank";
  EXPECT_EQ(fw::window_options_from_config(ctx, entry).url, "about:blank");
}

// A web-view window without a display: its state is plain fields, and what is
// asked of it is recorded in order.
class FakeWebview : public fw::WebviewWindow {
 public:
  // The label is fixed at construction. All other state lives in the public fields below, which
  // tests set directly.
  explicit FakeWebview(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  fw::Status unminimize() override { return record("unminimize"); }
  fw::Status show() override { return record("show"); }
  fw::Status set_focus() override { return record("focus"); }
  fw::Status set_title(std::string t) override { return record("title:" + t); }
  fw::Status close() override { return record("close"); }
  fw::Status set_buttons_hidden(bool) override { return record("buttons"); }
  fw::Result<double> scale_factor() const override { return 1.0; }
  // Outer and inner position both return the one position field, so this fake has no offset
  // between the frame and the page.
  fw::Result<std::pair<int, int>> outer_position() const override { return position; }
  // The outer size is the inner size plus the frame field: size 1920x1080 with frame 10x56 gives
  // 1930x1136. With a 0 by 0 frame the outer size equals the page size, as it is before the frame
  // is known.
  fw::Result<std::pair<unsigned, unsigned>> outer_size() const override {
    return std::pair(size.first + frame.first, size.second + frame.second);
  }
  fw::Result<std::pair<unsigned, unsigned>> inner_size() const override { return size; }
  std::string title() const override { return {}; }
  std::string url() const override { return {}; }
  fw::Result<std::pair<int, int>> inner_position() const override { return position; }
  bool is_maximized() const override { return maximized; }
  bool is_minimized() const override { return minimized; }
  bool is_fullscreen() const override { return fullscreen; }
  bool is_visible() const override { return true; }
  bool is_focused() const override { return false; }
  bool is_decorated() const override { return true; }
  bool is_resizable() const override { return true; }
  bool buttons_hidden() const override { return false; }
  fw::Status minimize() override { return record("minimize"); }
  fw::Status maximize() override { return record("maximize"); }
  fw::Status unmaximize() override { return record("unmaximize"); }
  fw::Status hide() override { return record("hide"); }
  fw::Status set_fullscreen(bool on) override {
    return record(on ? "fullscreen:on" : "fullscreen:off");
  }
  fw::Status start_dragging() override { return record("drag"); }
  fw::Status set_position(int x, int y) override {
    return record(fmt::format("position:{},{}", x, y));
  }
  fw::Status set_size(unsigned w, unsigned h) override {
    return record(fmt::format("size:{}x{}", w, h));
  }
  // Empty unless a test sets monitor. available_monitors always returns one 1920x1080 monitor, and
  // the restore tests' sizes are fitted to it.
  std::optional<fw::Monitor> current_monitor() const override { return monitor; }
  std::vector<fw::Monitor> available_monitors() const override {
    return {{"a", 0, 0, 1920, 1080, 1.0}};
  }
  fw::Status toggle_devtools() override { return record("devtools"); }
  fw::Status eval(std::string script) override { return record("eval:" + script); }
  // Records the page number, the event name as a JSON string and the payload's dump, for example
  // page 1: event("ping",null).
  fw::Status deliver_event(std::string_view event, const nlohmann::json& payload,
                           std::uint64_t page) override {
    return record(fmt::format("page {}: event({},{})", page,
                              nlohmann::json(std::string(event)).dump(), payload.dump()));
  }
  void on_event(std::function<void(fw::WindowEvent)> listener) override {
    listeners.push_back(std::move(listener));
  }
  bool opened_by_page() const override { return by_page; }
  // Calls every listener synchronously and in order, so whatever a plugin asks in response is
  // already in calls when fire returns.
  void fire(fw::WindowEvent e) {
    for (auto& l : listeners) l(e);
  }

  std::pair<int, int> position{0, 0};
  std::pair<unsigned, unsigned> size{1400, 900};
  std::pair<unsigned, unsigned> frame{0, 0};  // what the outer size adds to the inner one
  bool maximized = false, minimized = false, fullscreen = false;
  bool by_page = false;
  std::optional<fw::Monitor> monitor;
  // Each request method appends one entry here and succeeds; tests compare or clear this list.
  std::vector<std::string> calls;

 private:
  fw::Status record(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
  std::string label_;
  std::vector<std::function<void(fw::WindowEvent)>> listeners;
};

// A headless application that lists its web-view windows and records the
// windows it is asked to create (failing the ones numbered in `refuse`).
class ShellApp : public velmora::testing::TestApp {
 public:
  // The delegating constructor creates the temporary root first, so TestApp and root receive the
  // same path.
  ShellApp() : ShellApp(make_root()) {}
  explicit ShellApp(const std::filesystem::path& r) : TestApp(r), root(r) {}
  // The whole temporary tree, state file included, is removed with the app. The error_code
  // overload keeps a failed removal from throwing inside a destructor.
  ~ShellApp() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Only the fakes a test puts in webviews are listed; windows returned by create_window are not
  // added there.
  std::vector<fw::WindowPtr> windows() const override { return {webviews.begin(), webviews.end()}; }
  fw::Result<fw::WindowPtr> create_window(const fw::WindowOptions& options) override {
    created.push_back(options);
    // The options are recorded before the refusal check, so a refused window still appears in
    // created. refuse holds 1-based creation numbers: refuse {2} fails the second call.
    if (refuse.count(created.size())) return fw::Error("the window system said no");
    return fw::WindowPtr(std::make_shared<FakeWebview>(options.config.label));
  }

  // The window-state file inside the app's config directory; the result of path() is dereferenced
  // without a check.
  std::filesystem::path state_file() const {
    return *path(fw::BaseDir::AppConfig) / ".window-state.json";
  }

  std::filesystem::path root;
  std::vector<std::shared_ptr<FakeWebview>> webviews;
  std::vector<fw::WindowOptions> created;
  std::set<std::size_t> refuse;

 private:
  static std::filesystem::path make_root() {
    char templ[] = "/tmp/velmora-shell-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory, so each app gets a fresh
    // root of its own under /tmp.
    return mkdtemp(templ);
  }
};

// Reads the whole file through its buffer in binary mode, with no newline translation.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  // The parent directory is created first, because a fresh root has no config directory yet.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// For each case a fresh app writes a state table, sets up the plugin and creates one window, and
// the plugin's requests on it are compared in order. Position comes before size, maximize after
// both, and fullscreen, on or off, comes last whenever a state is restored.
TEST(WindowState, RestoresSavedStateInOrderForMainOnly) {
  // normal has size 900x700, place 300,200 and previous place 40,50; each of the other states
  // changes one field of it.
  ws::WindowState normal{900, 700, 300, 200, 40, 50};
  ws::WindowState maximized = normal;
  maximized.maximized = true;
  ws::WindowState off_monitor = normal;
  off_monitor.x = 5000;
  ws::WindowState full = normal;
  full.fullscreen = true;
  struct Case {
    std::string name;
    std::optional<ws::WindowState> saved;
    std::string label;
    std::vector<std::string> want;
  };
  // off_monitor moves x to 5000, so the saved rectangle meets no monitor: the size is still
  // restored, but no position is set. "past-int" shows each side clamped on its own: a width of
  // 2^31 becomes 1920 while the height of 700 stays.
  const std::vector<Case> cases = {
      {"normal", normal, "main", {"position:300,200", "size:900x700", "fullscreen:off"}},
      // A maximized window goes to the place it had before it was maximized.
      {"maximized",
       maximized,
       "main",
       {"position:40,50", "size:900x700", "maximize", "fullscreen:off"}},
      {"off-monitor", off_monitor, "main", {"size:900x700", "fullscreen:off"}},
      // Saved maximized with its previous place on no monitor: not placed, still maximized.
      {"maximized, previous place off-monitor",
       ws::WindowState{800, 600, 50, 50, -30000, -30000, true},
       "main",
       {"size:800x600", "maximize", "fullscreen:off"}},
      {"fullscreen", full, "main", {"position:300,200", "size:900x700", "fullscreen:on"}},
      // The plugin's initial state counts as no saved state.
      // A saved size past the monitor is fitted to it, without wrapping past 2^31.
      {"huge",
       ws::WindowState{100000, 100000, 300, 200, 300, 200},
       "main",
       {"position:300,200", "size:1920x1080", "fullscreen:off"}},
      {"past-int",
       ws::WindowState{2147483648u, 700, 300, 200, 300, 200},
       "main",
       {"position:300,200", "size:1920x700", "fullscreen:off"}},
      {"initial", ws::WindowState{}, "main", {}},
      {"none", std::nullopt, "main", {}},
      {"pop-up", normal, "popup-0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellApp app;
    std::map<std::string, ws::WindowState> table;
    if (c.saved) table[c.label] = *c.saved;
    // For "none" the table is empty, yet a file is still written, so the plugin reads an empty
    // table rather than finding no file.
    write_text(app.state_file(), ws::encode_file(table));
    // A new plugin and a new app for each case, so no state carries over between cases.
    auto plugin = velmora::main_window::state_plugin();
    ASSERT_TRUE(plugin->setup(app));
    auto w = std::make_shared<FakeWebview>(c.label);
    plugin->on_window_created(app, w);
    EXPECT_EQ(w->calls, c.want);
  }
}

// Once the frame shows, a restored frame past the screen is fitted into it, once; a window
// that fits is left where and as large as it is.
TEST(WindowState, RestoredFrameFitsOnceKnown) {
  // A saved size far past the monitor, with place and previous place both at 300,200.
  ws::WindowState huge{100000, 100000, 300, 200, 300, 200};
  ws::WindowState huge_maximized = huge;
  huge_maximized.maximized = true;
  struct Case {
    std::string name;
    ws::WindowState saved;
    bool maximized_at_first;
    std::vector<std::string> want;  // asked after the restore
  };
  const Case cases[] = {
      {"huge", huge, false, {"size:1910x1024", "position:0,0"}},
      {"huge, maximized until the user restores it", huge_maximized, true,
       {"size:1910x1024", "position:0,0"}},
      {"ordinary", ws::WindowState{900, 700, 300, 200, 300, 200}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellApp app;
    write_text(app.state_file(), ws::encode_file({{"main", c.saved}}));
    auto plugin = velmora::main_window::state_plugin();
    ASSERT_TRUE(plugin->setup(app));
    auto w = std::make_shared<FakeWebview>("main");
    plugin->on_window_created(app, w);
    // Only what the plugin asks after the restore is compared.
    w->calls.clear();
    // As the window system then has it: the restored size and place, no frame yet.
    auto fitted = fw::fit_size({double(c.saved.width), double(c.saved.height)}, {1920, 1080}, {1, 1});
    w->size = {unsigned(fitted.first), unsigned(fitted.second)};
    w->position = {c.saved.x, c.saved.y};
    w->maximized = c.maximized_at_first;
    // This first Resized comes before any frame is known: the outer size equals the page, 1920 by
    // 1080, which fits the screen exactly, so nothing is asked.
    w->fire(fw::WindowEvent::Resized);
    // Now the outer size is 1930 by 1136. The next Resized fits it: the page becomes 1910 by 1024
    // and the frame moves to 0,0, with size requested before position.
    w->frame = {10, 56};
    w->fire(fw::WindowEvent::Resized);
    // While the window is maximized nothing is asked. The fit comes with the first Resized after
    // it is no longer maximized.
    if (c.maximized_at_first) {
      EXPECT_TRUE(w->calls.empty());  // the window system sizes a maximized window
      w->maximized = false;
      w->fire(fw::WindowEvent::Resized);
    }
    EXPECT_EQ(w->calls, c.want);
    // Once: a frame the user then makes larger stays.
    w->calls.clear();
    w->size = {2000, 2000};
    w->fire(fw::WindowEvent::Resized);
    EXPECT_TRUE(w->calls.empty());
  }
}

// One main window and one pop-up. The main window's moves and its flags at exit are written to the
// file, the pop-up's are not written at all, and a second plugin restores from that file.
TEST(WindowState, RecordsMovesAndStateAtExit) {
  ShellApp app;
  auto plugin = velmora::main_window::state_plugin();
  ASSERT_TRUE(plugin->setup(app));  // no file: an empty table
  auto main = std::make_shared<FakeWebview>("main");
  auto popup = std::make_shared<FakeWebview>("popup-0");
  app.webviews = {main, popup};
  main->position = {120, 80};
  main->size = {1000, 800};
  // With no saved entry nothing is asked of the window; its current size of 1000x800 and place of
  // 120,80 become its recorded state.
  plugin->on_window_created(app, main);  // no saved state: the current one is recorded
  plugin->on_window_created(app, popup);
  EXPECT_TRUE(main->calls.empty());

  main->position = {130, 90};
  // A move in the normal state updates only prev_x and prev_y; x and y stay at 120,80, as the
  // state wanted below shows.
  main->fire(fw::WindowEvent::Moved);  // normal state: remembered as the previous place
  main->maximized = true;
  main->position = {0, 0};
  main->size = {1920, 1080};
  // A move while maximized changes nothing that is recorded, so the maximized frame's 0,0 and
  // 1920x1080 never reach the file.
  main->fire(fw::WindowEvent::Moved);  // maximized: not remembered
  main->fullscreen = true;
  // At exit the flags are read from the window as they stand, maximized and fullscreen here, and
  // the table is written to the state file.
  plugin->on_exit(app);

  auto table = ws::decode_file(read_text(app.state_file()));
  ASSERT_EQ(table.size(), 1u);  // the pop-up is neither restored nor saved
  // Size and place stay those of the normal state; the flags are as they are.
  ws::WindowState want{1000, 800, 120, 80, 130, 90};
  want.maximized = true;
  want.fullscreen = true;
  EXPECT_EQ(table["main"], want);

  // The next run puts the maximized window at its previous place.
  auto next = velmora::main_window::state_plugin();
  ASSERT_TRUE(next->setup(app));
  auto again = std::make_shared<FakeWebview>("main");
  next->on_window_created(app, again);
  // The window is maximized, so it goes to its previous place, 130,90, rather than to 120,80. It
  // gets its normal size, then maximize, then fullscreen on.
  EXPECT_EQ(again->calls, (std::vector<std::string>{"position:130,90", "size:1000x800", "maximize",
                                                    "fullscreen:on"}));
}

TEST(MainWindow, BringForwardAsksInOrder) {
  ShellApp app;
  // bring_forward looks for the window labelled "main"; when there is none it does nothing and
  // does not fail.
  velmora::main_window::bring_forward(app);  // no main window: nothing happens
  auto other = app.add_window("popup-0");
  auto main = app.add_window("main");
  velmora::main_window::bring_forward(app);
  // unminimize and show come before focus, and no request touches the pop-up.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(other->calls().empty());
}

TEST(MainWindow, CreateNeedsTheMainEntry) {
  ShellApp app;
  fw::WindowConfig entry;
  // A label that merely begins with "main" does not count; without an entry labelled exactly
  // "main", nothing is created.
  entry.label = "mainly";
  app.mutable_context().windows = {entry};
  auto st = velmora::main_window::create(app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config/app.json has no main window");
  EXPECT_TRUE(app.created.empty());

  entry.label = "main";
  entry.url = "index.html";
  entry.width = 1400;
  entry.height = 900;
  app.mutable_context().windows = {entry};
  app.mutable_context().frontend_origin = "https://app.example/";
  // With the main entry present, exactly one window is created, with the entry's label and its URL
  // joined to the frontend origin. The overlay title bar, hidden title, button position 14,18 and
  // new-window handler are set by create, not taken from the entry.
  ASSERT_TRUE(velmora::main_window::create(app));
  ASSERT_EQ(app.created.size(), 1u);
  const auto& o = app.created[0];
  EXPECT_EQ(o.config.label, "main");
  EXPECT_EQ(o.url, "https://app.example/index.html");
  EXPECT_EQ(o.config.title_bar_style, fw::WindowConfig::TitleBarStyle::Overlay);
  EXPECT_TRUE(o.config.hidden_title);
  EXPECT_EQ(o.config.traffic_light_position, (std::pair<double, double>(14.0, 18.0)));
  EXPECT_TRUE(o.on_new_window);
}

TEST(MainWindow, PopupsAreNumberedCentredAndTitled) {
  fw::log::Capture capture;
  ShellApp app;
  auto main = app.add_window("main");
  // At scale 2, the place 200,100 and size 2800x1892 are 100,50 and 1400x946 in logical pixels, so
  // every 400x300 pop-up centres at 600,373.
  main->scale = 2.0;
  main->position = {200, 100};
  main->size = {2800, 1892};
  auto request = [](std::optional<std::pair<double, double>> position) {
    fw::NewWindowRequest r;
    r.url = "http://127.0.0.1:5173/popup.html";
    r.size = std::pair<double, double>(400, 300);
    r.position = position;
    r.proposed = std::make_shared<fw::PendingWebview>();
    return r;
  };
  // POPUPS is a shared counter that earlier tests may already have advanced, so labels are checked
  // relative to its value here.
  const std::uint32_t first = velmora::main_window::POPUPS.load();
  // The second create_window fails, so r2 is denied with a warning while r1 and r3 are created.
  app.refuse = {2};

  auto r1 = request(std::pair<double, double>(10, 20));
  auto a1 = velmora::main_window::on_new_window(app, r1);
  EXPECT_EQ(a1.kind, fw::NewWindowResponse::Kind::Create);
  ASSERT_TRUE(a1.window);
  auto r2 = request(std::nullopt);
  auto a2 = velmora::main_window::on_new_window(app, r2);
  EXPECT_EQ(a2.kind, fw::NewWindowResponse::Kind::Deny);
  auto r3 = request(std::nullopt);
  auto a3 = velmora::main_window::on_new_window(app, r3);
  EXPECT_EQ(a3.kind, fw::NewWindowResponse::Kind::Create);

  // Three requests make three attempts, the refused one included, because created is recorded
  // before the refusal.
  ASSERT_EQ(app.created.size(), 3u);
  // The refused pop-up used up its number.
  EXPECT_EQ(app.created[0].config.label, fmt::format("popup-{}", first));
  EXPECT_EQ(app.created[1].config.label, fmt::format("popup-{}", first + 1));
  EXPECT_EQ(app.created[2].config.label, fmt::format("popup-{}", first + 2));
  EXPECT_EQ(a1.window->label(), fmt::format("popup-{}", first));
  EXPECT_EQ(capture.messages(fw::log::Level::Warn, "velmora_lib::main_window"),
            std::vector<std::string>{"could not open a popup window: the window system said no"});
  for (const auto& o : app.created) {
    // Centred in logical pixels over the main window; the requested place is replaced.
    EXPECT_EQ(o.config.x, 600.0);
    EXPECT_EQ(o.config.y, 373.0);
    EXPECT_EQ(o.config.width, 400.0);
    EXPECT_EQ(o.config.height, 300.0);
    EXPECT_EQ(o.config.title, "Velmora");
    EXPECT_EQ(o.url, "about:blank");
    EXPECT_TRUE(o.related);
    EXPECT_TRUE(o.on_document_title);
    EXPECT_FALSE(o.on_new_window);
  }
  // related is the webview the request proposed, checked here for the first request.
  EXPECT_EQ(app.created[0].related, r1.proposed);

  // The pop-up's title follows its page.
  auto popup = std::make_shared<FakeWebview>("popup");
  // The on_document_title callback installed for the pop-up passes the page's title to set_title
  // on the window it is given.
  app.created[0].on_document_title(*popup, "Game record");
  EXPECT_EQ(popup->calls, std::vector<std::string>{"title:Game record"});

  // Without a main window the pop-up goes where the page asked, else where the system puts it.
  ShellApp bare;
  // bare has no window labelled "main", so there is nothing to centre the pop-up over.
  auto r4 = request(std::pair<double, double>(10, 20));
  velmora::main_window::on_new_window(bare, r4);
  auto r5 = request(std::nullopt);
  velmora::main_window::on_new_window(bare, r5);
  ASSERT_EQ(bare.created.size(), 2u);
  EXPECT_EQ(bare.created[0].config.x, 10.0);
  EXPECT_EQ(bare.created[0].config.y, 20.0);
  // With no place asked for, x and y stay empty optionals.
  EXPECT_FALSE(bare.created[1].config.x);
  EXPECT_FALSE(bare.created[1].config.y);
}

// ---- what a page's window may do to other windows, and hear ------------------------------

// An application whose web-view windows answer to their labels.
class PageApp : public ShellApp {
 public:
  // A linear search of the fakes by label; it returns nullptr when no window has the label, as for
  // "gone" below.
  fw::WindowPtr window(std::string_view label) const override {
    for (const auto& w : webviews) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  // by_page marks a window as opened by a page, which limits what that page may ask of other
  // windows.
  std::shared_ptr<FakeWebview> add(std::string label, bool by_page) {
    auto w = std::make_shared<FakeWebview>(std::move(label));
    w->by_page = by_page;
    webviews.push_back(w);
    return w;
  }
};

// Finds a core plugin by name, or nullptr if there is none; each call walks the list that
// core::plugins() returns.
fw::PluginPtr core_area(std::string_view name) {
  for (auto& p : fw::plugins::core::plugins()) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

// One call of a core command from `caller`'s page; its answer.
std::string call_from(PageApp& app, std::string_view area, const std::string& command,
                      const std::shared_ptr<FakeWebview>& caller, nlohmann::json args,
                      std::uint64_t page = 0) {
  // A missing area fails the expectation and returns a text that no test expects, so the caller's
  // comparison fails as well.
  auto plugin = core_area(area);
  EXPECT_TRUE(plugin) << area;
  if (!plugin) return "(no area)";
  fw::InvokeRequest req;
  // Commands are named "plugin:<area>|<command>". The caller's window and webview labels, its
  // window and the page number travel with the request.
  req.command = fmt::format("plugin:{}|{}", area, command);
  req.window_label = caller->label();
  req.webview_label = caller->label();
  req.window = caller;
  req.args = std::move(args);
  req.page = page;
  // The Recorder receives the answer, and wait() returns it as "ok:" plus the JSON result or
  // "err:" plus the message.
  auto answers = std::make_shared<velmora::testing::Recorder>();
  req.responder = answers;
  EXPECT_TRUE(plugin->invoke(app, command, req)) << command;
  return answers->wait();
}

// A window opened by a page may act only on itself. Any other label is refused, whether or not
// such a window exists, and nothing happens to any window. A call without a label acts on the
// caller, and main, which no page opened, may close popup-1.
TEST(PageWindows, AWindowAPageOpenedActsOnItselfAlone) {
  PageApp app;
  auto main = app.add("main", false);
  auto popup = app.add("popup-0", true);
  auto other = app.add("popup-1", true);
  const struct {
    std::shared_ptr<FakeWebview> caller;
    std::string command;
    nlohmann::json args;
    std::string answer;
    std::shared_ptr<FakeWebview> acted_on;  // null: nothing happens to any window
  } cases[] = {
      {popup,
       "close",
       {{"label", "main"}},
       "err:window popup-0 may act only on itself, not on window main",
       nullptr},
      {popup,
       "close",
       {{"label", "popup-1"}},
       "err:window popup-0 may act only on itself, not on window popup-1",
       nullptr},
      {popup,
       "close",
       {{"label", "gone"}},
       "err:window popup-0 may act only on itself, not on window gone",
       nullptr},
      {popup,
       "minimize",
       {{"label", "main"}},
       "err:window popup-0 may act only on itself, not on window main",
       nullptr},
      {popup,
       "set_title",
       {{"label", "main"}, {"value", "x"}},
       "err:window popup-0 may act only on itself, not on window main",
       nullptr},
      {popup, "close", nlohmann::json::object(), "ok:null", popup},
      {popup, "close", {{"label", "popup-0"}}, "ok:null", popup},
      {main, "close", {{"label", "popup-1"}}, "ok:null", other},
      {main, "minimize", nlohmann::json::object(), "ok:null", main},
  };
  for (const auto& c : cases) {
    // Calls are cleared before each case, so each case counts only its own requests: one on
    // acted_on and none elsewhere.
    for (auto& w : app.webviews) w->calls.clear();
    EXPECT_EQ(call_from(app, "window", c.command, c.caller, c.args), c.answer)
        << c.caller->label() << " " << c.command << " " << c.args.dump();
    for (auto& w : app.webviews) {
      EXPECT_EQ(w->calls.size(), w == c.acted_on ? 1u : 0u)
          << c.caller->label() << " " << c.command << " " << c.args.dump() << " on " << w->label();
    }
  }
  // Reading another window is refused alike.
  EXPECT_EQ(call_from(app, "window", "title", popup, {{"label", "main"}}),
            "err:window popup-0 may act only on itself, not on window main");
  // main may read the pop-up's title. The fake's title is empty, so the answer is the JSON string
  // "".
  EXPECT_EQ(call_from(app, "window", "title", main, {{"label", "popup-0"}}), "ok:\"\"");
}

TEST(PageWindows, EventsGoOnlyToPagesThatListen) {
  PageApp app;
  auto main = app.add("main", false);
  auto popup = app.add("popup-0", true);
  // listen answers with a registration id. emit_to delivers to a window only while its page holds
  // a registration for that event.
  const std::string first =
      call_from(app, "event", "listen", main, {{"event", "ping"}, {"handler", 1}});
  const std::string second =
      call_from(app, "event", "listen", main, {{"event", "ping"}, {"handler", 2}});
  ASSERT_EQ(first.rfind("ok:", 0), 0u) << first;
  // Two listens for one event give two different ids, and each registration counts on its own.
  ASSERT_NE(first, second);
  EXPECT_TRUE(main->page_listeners().listens("ping"));
  EXPECT_FALSE(main->page_listeners().listens("pong"));
  EXPECT_FALSE(popup->page_listeners().listens("ping"));

  // emit_to reaches a window only while its page listens to that event.
  for (const auto& to : {"main", "popup-0"}) {
    // emit_to answers ok for both targets, but only main's page listens, so only main receives a
    // delivery.
    EXPECT_EQ(call_from(app, "event", "emit_to", main,
                        {{"event", "ping"}, {"target", to}, {"payload", 7}}),
              "ok:null");
  }
  ASSERT_EQ(main->calls.size(), 1u);
  EXPECT_NE(main->calls[0].find("event(\"ping\",7)"), std::string::npos) << main->calls[0];
  EXPECT_TRUE(popup->calls.empty());

  // Both registrations have to go before the page stops hearing the event.
  const auto id_of = [](const std::string& answer) { return std::stoul(answer.substr(3)); };
  // id_of parses the number after "ok:". After one of the two registrations is removed, the page
  // still listens.
  EXPECT_EQ(
      call_from(app, "event", "unlisten", main, {{"event", "ping"}, {"eventId", id_of(first)}}),
      "ok:null");
  EXPECT_TRUE(main->page_listeners().listens("ping"));
  EXPECT_EQ(
      call_from(app, "event", "unlisten", main, {{"event", "ping"}, {"eventId", id_of(second)}}),
      "ok:null");
  EXPECT_FALSE(main->page_listeners().listens("ping"));
  main->calls.clear();
  call_from(app, "event", "emit_to", main, {{"event", "ping"}, {"target", "main"}});
  EXPECT_TRUE(main->calls.empty());

  // A new page starts deaf.
  call_from(app, "event", "listen", main, {{"event", "ping"}, {"handler", 3}});
  // new_page(1) starts page 1 and drops the listens that were made for page 0.
  main->page_listeners().new_page(1);
  EXPECT_FALSE(main->page_listeners().listens("ping"));
  main->calls.clear();
  call_from(app, "event", "emit_to", main, {{"event", "ping"}, {"target", "main"}});
  EXPECT_TRUE(main->calls.empty());
  // What reaches a listening page names the page it is meant for.
  call_from(app, "event", "listen", main, {{"event", "ping"}, {"handler", 4}}, 1);
  // Both listen and emit carry page 1. The delivery records page 1 and a null payload, since no
  // payload was given.
  call_from(app, "event", "emit_to", main, {{"event", "ping"}, {"target", "main"}}, 1);
  ASSERT_EQ(main->calls.size(), 1u);
  EXPECT_EQ(main->calls[0], "page 1: event(\"ping\",null)");
}

// Calls of a page that was replaced while they waited change nothing of the
// page that replaced it: a listen registers nothing, an unlisten removes
// nothing; the current page's calls go on.
TEST(PageWindows, ACallOfAReplacedPageTakesNoEffect) {
  PageApp app;
  auto main = app.add("main", false);
  // A call from a replaced page is answered with "err:" followed by kPageGone.
  const std::string gone = std::string("err:") + fw::kPageGone;
  const std::string old_listen =
      call_from(app, "event", "listen", main, {{"event", "ping"}, {"handler", 1}}, 0);
  ASSERT_EQ(old_listen.rfind("ok:", 0), 0u) << old_listen;
  // Page 1 replaces page 0, so calls that still carry page 0 now fail.
  main->page_listeners().new_page(1);

  // The stale listen fails and registers nothing, so "deep" stays unheard.
  EXPECT_EQ(call_from(app, "event", "listen", main, {{"event", "deep"}, {"handler", 2}}, 0), gone);
  EXPECT_FALSE(main->page_listeners().listens("deep"));
  const std::string current =
      call_from(app, "event", "listen", main, {{"event", "ping"}, {"handler", 3}}, 1);
  ASSERT_EQ(current.rfind("ok:", 0), 0u) << current;
  const auto id = std::stoul(current.substr(3));
  // The id belongs to page 1, so an unlisten that carries page 0 is refused and leaves the
  // registration in place.
  EXPECT_EQ(call_from(app, "event", "unlisten", main, {{"event", "ping"}, {"eventId", id}}, 0),
            gone);
  EXPECT_TRUE(main->page_listeners().listens("ping"));
  // Registrations hold only for the page they were made for.
  EXPECT_FALSE(main->page_listeners().add("x", 0));
  // Page 2 is not current either; add accepts only the current page.
  EXPECT_FALSE(main->page_listeners().add("x", 2));
  // remove fails with the stale page and succeeds with the current page 1, after which the page no
  // longer hears ping.
  EXPECT_FALSE(main->page_listeners().remove(std::uint32_t(id), 0));
  EXPECT_TRUE(main->page_listeners().remove(std::uint32_t(id), 1));
  EXPECT_FALSE(main->page_listeners().listens("ping"));
}

TEST(MainWindow, UnsizedRequestsOpenOnlyWhatTheOpenerAdmits) {
  fw::log::Capture capture;
  ShellApp app;
  // run_inner({}) gives the real context, the opener's scope included.
  app.mutable_context() = velmora::run_inner({});
  const std::vector<std::string> refused = {"file:///etc/hostname", "evilscheme:payload",
                                            "velmora://evil/inject?token=x", "ftp://127.0.0.1/",
                                            "javascript:alert(1)"};
  for (const auto& url : refused) {
    fw::NewWindowRequest r;
    r.url = url;
    r.proposed = std::make_shared<fw::PendingWebview>();
    // A request without a size is not a pop-up; it goes to the opener, which refuses every one of
    // these addresses, so each request is denied and no window is made.
    EXPECT_EQ(velmora::main_window::on_new_window(app, r).kind, fw::NewWindowResponse::Kind::Deny);
  }
  std::vector<std::string> warnings;
  // One warning per refused address, in the same order as the list.
  for (const auto& url : refused) {
    warnings.push_back(
        fmt::format("could not open {} in the browser: Not allowed to open url {}", url, url));
  }
  EXPECT_EQ(capture.messages(fw::log::Level::Warn, "velmora_lib::main_window"), warnings);
  EXPECT_TRUE(app.created.empty());
}

TEST(Windows, FitSizeAndPosition) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct SizeCase {
    std::pair<double, double> size, area, min, want;
  };
  // fit_size clamps each side to at most the area and at least the minimum, and the minimum wins
  // when both cannot hold. A NaN side becomes the minimum, and 2147483648 by 4294967295 become
  // 3840 by 2160 without overflowing.
  const SizeCase sizes[] = {
      {{400, 300}, {1920, 1080}, {100, 100}, {400, 300}},
      {{100000, 100000}, {1920, 1080}, {100, 100}, {1920, 1080}},
      {{8000, 500}, {1920, 1080}, {100, 100}, {1920, 500}},
      {{1, 1}, {1920, 1080}, {100, 100}, {100, 100}},
      {{1920, 1080}, {1920, 1080}, {100, 100}, {1920, 1080}},
      {{2147483648.0, 4294967295.0}, {3840, 2160}, {1, 1}, {3840, 2160}},
      // The minimum wins over an area smaller than it.
      {{400, 300}, {50, 80}, {100, 100}, {100, 100}},
      {{nan, 300}, {1920, 1080}, {100, 100}, {100, 300}},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(fw::fit_size(c.size, c.area, c.min), c.want) << c.size.first << "x" << c.size.second;
  }
  const fw::Area area{0, 0, 1920, 1080}, second{1920, 100, 1280, 1024};
  struct PosCase {
    std::pair<double, double> pos, size;
    fw::Area area;
    std::pair<double, double> want;
  };
  // fit_position moves the window inside the area. At 1800,1000 a 400x300 window goes to 1920 -
  // 400 = 1520 and 1080 - 300 = 780. In second, whose origin is 1920,100 and size 1280x1024, a NaN
  // x becomes the left edge 1920, and y 5000 becomes 100 + 1024 - 300 = 824.
  const PosCase places[] = {
      {{600, 373}, {400, 300}, area, {600, 373}},
      {{1800, 1000}, {400, 300}, area, {1520, 780}},
      {{-50, -20}, {400, 300}, area, {0, 0}},
      {{0, 0}, {1920, 1080}, area, {0, 0}},
      // Larger than the area: its left and top edges stay inside.
      {{300, 300}, {3000, 2000}, area, {0, 0}},
      {{0, 0}, {400, 300}, second, {1920, 100}},
      {{nan, 5000}, {400, 300}, second, {1920, 824}},
  };
  for (const auto& c : places) {
    EXPECT_EQ(fw::fit_position(c.pos, c.size, c.area), c.want)
        << c.pos.first << "," << c.pos.second;
  }
  // Without work-area fields, the work area is the monitor's whole rectangle, here y 20 and width
  // 1920.
  fw::Monitor m{"m", 10, 20, 1920, 1080, 1.0};
  EXPECT_EQ(fw::work_area(m).width, 1920);
  EXPECT_EQ(fw::work_area(m).y, 20);
  // Once the work fields are set they are used instead, giving y 52 and height 1048.
  m.work_x = 10;
  m.work_y = 52;
  m.work_width = 1920;
  m.work_height = 1048;
  EXPECT_EQ(fw::work_area(m).y, 52);
  EXPECT_EQ(fw::work_area(m).height, 1048);
}

// The main window's monitor is at scale 2, with its work area starting 64 physical pixels down,
// which is 1920x1048 logical pixels from y 32. Pop-up sizes are clamped to that area, kept at
// least 100x100, and each pop-up is placed inside it.
TEST(MainWindow, PopupsFitTheMonitorOfTheMainWindow) {
  PageApp app;
  auto main = app.add("main", false);
  main->position = {0, 0};
  main->size = {1400, 900};
  // 2x: a 3840x2160 monitor whose panel takes 64 physical pixels at the top.
  fw::Monitor m{"m", 0, 0, 3840, 2160, 2.0};
  m.work_x = 0;
  m.work_y = 64;
  m.work_width = 3840;
  m.work_height = 2096;
  main->monitor = m;
  struct Case {
    std::pair<double, double> size;
    double w, h;
  };
  // 100000 and 8000 both shrink to the work area of 1920 by 1048, and 1 by 1 grows to the 100 by
  // 100 minimum.
  const Case cases[] = {
      {{400, 300}, 400, 300},
      {{100000, 100000}, 1920, 1048},
      {{8000, 8000}, 1920, 1048},
      {{1, 1}, 100, 100},
  };
  for (const auto& c : cases) {
    fw::NewWindowRequest r;
    r.url = "http://127.0.0.1:5173/popup.html";
    r.size = c.size;
    r.proposed = std::make_shared<fw::PendingWebview>();
    ASSERT_EQ(velmora::main_window::on_new_window(app, r).kind,
              fw::NewWindowResponse::Kind::Create);
    const auto& o = app.created.back().config;
    EXPECT_EQ(o.width, c.w);
    EXPECT_EQ(o.height, c.h);
    // Inside the work area, logical pixels.
    ASSERT_TRUE(o.x && o.y);
    // The bounds in logical pixels: x from 0 to 1920, and y from 32 to 32 + 1048 = 1080.
    EXPECT_GE(*o.x, 0);
    EXPECT_GE(*o.y, 32);
    EXPECT_LE(*o.x + o.width, 1920);
    EXPECT_LE(*o.y + o.height, 1080);
  }
  // Without a known monitor only the minimum applies.
  main->monitor.reset();
  // tiny has no URL; only its size is checked.
  fw::NewWindowRequest tiny;
  tiny.size = std::pair<double, double>(1, 1);
  tiny.proposed = std::make_shared<fw::PendingWebview>();
  velmora::main_window::on_new_window(app, tiny);
  EXPECT_EQ(app.created.back().config.width, 100);
  EXPECT_EQ(app.created.back().config.height, 100);
}

// Sized requests open pop-ups and unsized ones go to the browser. A request from another origin
// without a user gesture is denied on either path. With a gesture, or from the application's own
// origin, a sized request is created, so two of the four cases make a window.
TEST(MainWindow, ForeignFramesOpenNothingWithoutAGesture) {
  fw::log::Capture capture;
  ShellApp app;
  app.mutable_context() = velmora::run_inner({});
  struct Case {
    bool sized, other_origin, gesture;
    fw::NewWindowResponse::Kind want;
  };
  using K = fw::NewWindowResponse::Kind;
  const Case cases[] = {
      {true, true, false, K::Deny},
      {true, true, true, K::Create},
      {true, false, false, K::Create},
      {false, true, false, K::Deny},
  };
  for (const auto& c : cases) {
    fw::NewWindowRequest r;
    r.url = "https://example.com/x";
    if (c.sized) r.size = std::pair<double, double>(400, 300);
    r.from_other_origin = c.other_origin;
    r.user_gesture = c.gesture;
    r.proposed = std::make_shared<fw::PendingWebview>();
    EXPECT_EQ(velmora::main_window::on_new_window(app, r).kind, c.want);
  }
  EXPECT_EQ(app.created.size(), 2u);
  // The same reason is logged for both refusals, first for the pop-up and then for the browser.
  const char* why =
      "a page not known to be of the application's origin asked without a user gesture";
  EXPECT_EQ(capture.messages(fw::log::Level::Warn, "velmora_lib::main_window"),
            (std::vector<std::string>{
                fmt::format("could not open a popup window: {}", why),
                fmt::format("could not open https://example.com/x in the browser: {}", why)}));
}

TEST(Opener, AddressesAreParsedAndNormalised) {
  struct Row {
    const char* given;
    const char* normal;  // null: refused as no URL
    bool in_scope;
  };
  // normalise_url lowercases the scheme, percent-encodes bytes outside ASCII (the two bytes
  // \xc3\xbc become %C3%BC) and keeps escapes that are already present. It refuses control
  // characters, spaces, bad escapes, text without a scheme, and a backslash in the authority.
  // Whether an address is allowed is checked separately against the opener's scope: https, mailto
  // and tel are in it; ftp and file are not.
  const Row rows[] = {
      {"https://example.com/a?b", "https://example.com/a?b", true},
      {"HTTPS://example.com/upper", "https://example.com/upper", true},
      {"MailTo:someone@example.org", "mailto:someone@example.org", true},
      {"tel:+123", "tel:+123", true},
      {"https://example.com/a%2Fb%20c", "https://example.com/a%2Fb%20c", true},
      {"https://example.com/\xc3\xbc", "https://example.com/%C3%BC", true},
      {"FTP://example.com/file", "ftp://example.com/file", false},
      {"file:///etc/passwd", "file:///etc/passwd", false},
      {"https://x/\n--help", nullptr, false},
      {"https://x/\r", nullptr, false},
      {"https://x/\t", nullptr, false},
      {"https://x/\x7f", nullptr, false},
      {"https://x/a b", nullptr, false},
      {" https://x/", nullptr, false},
      {"not a url", nullptr, false},
      {"relative/path", nullptr, false},
      {"", nullptr, false},
      {"https://x/%zz", nullptr, false},
      // A backslash where web parsers and GLib split the authority differently
      // (GLib's host here is evil.example, the web's good.example); one in the
      // path leaves the host alone.
      {"https://good.example\\@evil.example/", nullptr, false},
      {"https://good.example\\.evil.example/", nullptr, false},
      {"https:\\\\evil.example/", nullptr, false},
      {"https:/\\evil.example/", nullptr, false},
      {"https://example.com/a\\@evil.example", "https://example.com/a\\@evil.example", true},
      {"mailto:a\\b@example.org", "mailto:a\\b@example.org", true},
  };
  const fw::Context ctx = velmora::run_inner({});
  // The opener's global scope from the real context; every normalised address below is checked
  // against it.
  const fw::ScopeLists* scope = ctx.grants->global_scope("opener");
  ASSERT_TRUE(scope);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    auto got = fw::plugins::opener::normalise_url(row.given);
    if (!row.normal) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with("the address is not a URL: "));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.normal);
    EXPECT_EQ(bool(fw::check_open_url(scope, *got, std::nullopt)), row.in_scope);
  }
  // A refusal before the scope or the desktop is asked.
  ShellApp app;
  app.mutable_context() = velmora::run_inner({});
  auto st = fw::plugins::opener::open_in_scope(app, "https://x/\n--help");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the address is not a URL: it holds a control character or a space");
}

}  // namespace
