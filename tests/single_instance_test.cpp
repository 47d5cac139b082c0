// The single-instance listener against what any local program can write to its
// socket: cut, oversized and invalid messages, floods of connections that never
// finish, and other users. After each, an ordinary hand-over still arrives.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugins/single_instance.hpp"
#include "framework/runtime/log.hpp"
#include "framework/runtime/panic.hpp"
#include "support/single_instance_listener.hpp"
#include "support/unix_client.hpp"

namespace fw = velmora::fw;
namespace fs = std::filesystem;
namespace si = velmora::fw::plugins::single_instance;
namespace flog = velmora::fw::log;

namespace {

constexpr const char* kTarget = "velmora_fw::single_instance";

using Listener = velmora::testing::SingleInstanceListener;
using velmora::testing::send_all;
using velmora::testing::unique;
constexpr auto arrived = &Listener::arrived;

// The listener's warnings once there are `count` (20 s at most) and a quiet
// period and a half has passed without more.
std::vector<std::string> settled_warnings(const flog::Capture& capture, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (capture.messages(flog::Level::Warn, kTarget).size() < count &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(si::kWarnQuietMs * 3 / 2));
  return capture.messages(flog::Level::Warn, kTarget);
}

TEST(SingleInstanceHostile, EachMessageEndsCleanlyAndTheNextHandOverArrives) {
  struct Case {
    std::string name;
    std::function<void(Listener&)> attack;
    std::vector<std::string> delivered;  // the working directories that arrive
    std::vector<std::string> warnings;
  };
  int idle = -1;
  const Case cases[] = {
      {"cut before the separator",
       [](Listener& l) {
         int fd = l.connect_client();
         send_all(fd, "/home/cut");
         close(fd);
       },
       {"/home/cut"},
       {}},
      {"cut inside a character",
       [](Listener& l) {
         int fd = l.connect_client();
         send_all(fd, std::string("/t\0\0/bin/velmora\0velmora://g\xc3", 29));
         close(fd);
       },
       {},
       {"reading a single-instance message: incomplete utf-8 byte sequence from index 28"}},
      {"control bytes and a forged log line",
       [](Listener& l) {
         int fd = l.connect_client();
         send_all(fd, std::string("/x\n[ERROR] forged\x1b[2J\0\0/bin/velmora", 35));
         close(fd);
       },
       {"/x\n[ERROR] forged\x1b[2J"},
       {}},
      {"past the longest message",
       [](Listener& l) {
         int fd = l.connect_client();
         std::string big = si::encode_message("/big", {"/bin/velmora"});
         big.resize(si::kMaxMessage + 4096, 'a');
         send_all(fd, big);  // the listener stops reading partway
         close(fd);
       },
       {},
       {"single-instance message too long"}},
      {"hundreds at once",
       [](Listener& l) {
         // As many launches, each a process of its own, released together.
         int go[2];
         ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
         posix_spawn_file_actions_t actions;
         posix_spawn_file_actions_init(&actions);
         posix_spawn_file_actions_adddup2(&actions, go[0], 0);
         std::vector<pid_t> launches;
         for (int i = 0; i < 200; ++i) {
           std::string cwd = "/many-" + std::to_string(i);
           std::vector<char*> argv{const_cast<char*>(VELMORA_LAUNCH_PROBE),
                                   const_cast<char*>(l.path().c_str()), cwd.data(),
                                   const_cast<char*>("/bin/velmora"), nullptr};
           pid_t pid = -1;
           ASSERT_EQ(
               posix_spawn(&pid, VELMORA_LAUNCH_PROBE, &actions, nullptr, argv.data(), environ), 0);
           launches.push_back(pid);
         }
         posix_spawn_file_actions_destroy(&actions);
         close(go[0]);
         close(go[1]);  // releases them all
         for (pid_t pid : launches) {
           int status = 0;
           waitpid(pid, &status, 0);
           EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         }
       },
       [] {
         std::vector<std::string> all;
         for (int i = 0; i < 200; ++i) all.push_back("/many-" + std::to_string(i));
         return all;
       }(),
       {}},
      // Last: it would be dropped as late a few seconds on.
      {"a client that never writes", [&](Listener& l) { idle = l.connect_client(); }, {}, {}},
  };
  {
    Listener l;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      flog::Capture capture(flog::LevelFilter::Warn);
      l.clear();
      c.attack(l);
      // The control: an ordinary launch, after the attack.
      l.hand_over("/control");
      auto got = l.wait_for("/control");
      ASSERT_TRUE(arrived(got, "/control")) << "the ordinary hand-over did not arrive";
      for (const auto& cwd : c.delivered) {
        got = l.wait_for(cwd);
        EXPECT_TRUE(arrived(got, cwd)) << cwd;
      }
      EXPECT_EQ(got.size(), c.delivered.size() + 1);
      EXPECT_EQ(capture.messages(flog::Level::Warn, kTarget), c.warnings);
    }
  }
  if (idle >= 0) close(idle);
}

TEST(SingleInstanceHostile, AFloodWarnsOncePerBurstAndHandOversStillArrive) {
  // Connections that are never finished, far past what is read at once.
  constexpr int kFlood = 2000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kFlood + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFlood + 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < kFlood + 200) GTEST_SKIP() << "too few descriptors for the flood";
  flog::Capture capture(flog::LevelFilter::Warn);
  Listener l;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = l.connect_client();
    if (fd >= 0) flood.push_back(fd);
    if (i == kFlood / 2) l.hand_over("/during");
  }
  ASSERT_EQ(flood.size(), std::size_t(kFlood));
  l.hand_over("/after");
  auto got = l.wait_for("/after");
  EXPECT_TRUE(arrived(got, "/after"));
  got = l.wait_for("/during");
  EXPECT_TRUE(arrived(got, "/during")) << "a hand-over made during the flood was lost";

  // The flood's connections are dropped, the last ones once they are late; each
  // kind of trouble is one warning and one summary with its count.
  auto warnings = settled_warnings(capture, 4);
  const std::string crowd = fmt::format(
      "process {} holds more than {} unfinished single-instance connections; dropping its oldest",
      getpid(), si::kMaxPendingPerPeer);
  const std::string late =
      fmt::format("a single-instance message was not complete within {} ms", si::kReadLimitMs);
  ASSERT_EQ(warnings.size(), 4u) << fmt::format("{}", fmt::join(warnings, "\n"));
  const std::regex summary(R"((.*) \((\d+) more times\))");
  std::smatch m;
  EXPECT_EQ(warnings[0], crowd);
  ASSERT_TRUE(std::regex_match(warnings[1], m, summary)) << warnings[1];
  EXPECT_EQ(m[1], crowd);
  const int dropped = std::stoi(m[2]) + 1;
  EXPECT_EQ(warnings[2], late);
  ASSERT_TRUE(std::regex_match(warnings[3], m, summary)) << warnings[3];
  EXPECT_EQ(m[1], late);
  const int timed_out = std::stoi(m[2]) + 1;
  // Every flood connection went one way or the other, each told once.
  EXPECT_EQ(dropped + timed_out, kFlood);
  EXPECT_EQ(timed_out, int(si::kMaxPendingPerPeer));
  EXPECT_EQ(l.got().size(), 2u);
  for (int fd : flood) close(fd);
}

TEST(SingleInstanceHostile, AProcessCrowdingTheListenerGivesUpOnlyItsOwnConnections) {
  // Released once the listener is gone (declared first, so ended last): the
  // connections it holds are never read as hand-overs while the test ends.
  struct Crowd {
    pid_t pid = -1;
    int release = -1;
    ~Crowd() {
      if (release >= 0) close(release);
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  } held;
  flog::Capture capture(flog::LevelFilter::Warn);
  Listener l;
  // A slow launch: connected first, and partway through its message.
  const std::string message = si::encode_message("/slow", {"/bin/velmora", "velmora://game/slow"});
  int slow = l.connect_client();
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, message.substr(0, 3)));

  // Another process then holds more unfinished connections than one process may.
  constexpr int kCrowd = int(si::kMaxPendingPerPeer) + 3;
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t crowd = fork();
  ASSERT_GE(crowd, 0);
  if (crowd == 0) {
    // Only the parent's copy may end the slow launch's message.
    close(slow);
    close(ready[0]);
    close(release[1]);
    char n = 0;
    for (int i = 0; i < kCrowd; ++i)
      if (velmora::testing::connect_unix(l.path()) >= 0) ++n;
    (void)!write(ready[1], &n, 1);
    (void)!read(release[0], &n, 1);  // holds them open until released
    _exit(0);
  }
  held.pid = crowd;
  held.release = release[1];
  close(ready[1]);
  close(release[0]);
  char connected = 0;
  ASSERT_EQ(read(ready[0], &connected, 1), 1);
  close(ready[0]);
  EXPECT_EQ(connected, kCrowd);

  // Once the listener has given up on some of the crowd, the slow launch ends its message.
  const std::string crowded = fmt::format(
      "process {} holds more than {} unfinished single-instance connections; dropping its oldest",
      crowd, si::kMaxPendingPerPeer);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto warned = [&] {
    auto all = capture.messages(flog::Level::Warn, kTarget);
    return std::find(all.begin(), all.end(), crowded) != all.end();
  };
  while (!warned() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(warned()) << fmt::format(
      "{}", fmt::join(capture.messages(flog::Level::Warn, kTarget), "\n"));
  EXPECT_TRUE(send_all(slow, message.substr(3)));
  close(slow);
  auto got = l.wait_for("/slow");
  EXPECT_TRUE(arrived(got, "/slow")) << "the slow launch was given up for another process's crowd";
  // The control: an ordinary launch meanwhile.
  l.hand_over("/control");
  EXPECT_TRUE(arrived(l.wait_for("/control"), "/control"));
}

TEST(SingleInstanceHostile, EachHandOverWaitsUntilTheMainThreadCaughtUp) {
  Listener l(true);  // the listener waits for the build until the main thread runs
  for (const char* cwd : {"/one", "/two", "/three"}) l.hand_over(cwd);
  ASSERT_TRUE(l.app().wait_queued());
  l.app().release(false);
  ASSERT_TRUE(arrived(l.wait_for("/one"), "/one"));
  // Time enough for a listener that does not wait to deliver the others.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(l.got().size(), 1u) << "hand-overs went on while the main thread was busy";
  l.app().release();
  EXPECT_TRUE(arrived(l.wait_for("/three"), "/three"));
  EXPECT_EQ(l.got().size(), 3u);
}

// Runs `body` as user and group 65534 in a child process; its exit status.
int as_other_user(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(SingleInstanceHostile, OtherUsersCannotHandOverNorTakeTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  flog::Capture capture(flog::LevelFilter::Warn);
  Listener l;
  struct stat st;
  ASSERT_EQ(lstat(l.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());

  auto try_hand_over = [&] {
    return as_other_user([&] {
      int fd = l.connect_client();
      if (fd < 0) return errno == EACCES ? 13 : 1;
      send_all(fd, si::encode_message("/other-user", {"/bin/velmora"}));
      close(fd);
      return 0;
    });
  };
  // The socket's mode keeps another user out, and the folder keeps it from
  // removing or replacing the socket.
  EXPECT_EQ(try_hand_over(), 13);
  EXPECT_EQ(as_other_user([&] { return unlink(l.path().c_str()) == 0 ? 0 : 2; }), 2);
  // Were the mode to let it in, the peer's user is checked.
  ASSERT_EQ(chmod(l.path().c_str(), 0666), 0);
  EXPECT_EQ(try_hand_over(), 0);
  l.hand_over("/control");
  auto got = l.wait_for("/control");
  EXPECT_FALSE(arrived(got, "/other-user"));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(capture.messages(flog::Level::Warn, kTarget),
            std::vector<std::string>{"refused a single-instance connection from user 65534"});
}

}  // namespace
