// The setup step of the real program, run by the framework's setup runner in a
// child process (startup_probe): the order of its steps, and the panic that
// ends start-up when a step fails, recorded in panic.txt before the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;                 // standard error
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/velmora-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs the probe with `scenario`; the secret store finds no session bus, so
  // its set-up only warns.
  Outcome run(const std::string& scenario) {
    const fs::path out = root / (scenario + ".out"), err = root / (scenario + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
      env.emplace_back(*e);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMORA_STARTUP_PROBE, where = root.string(), which = scenario;
    std::vector<char*> argv = {program.data(), which.data(), where.data(), nullptr};

    Outcome o;
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "starting " << program;
    if (rc != 0) return o;
    EXPECT_EQ(::waitpid(pid, &o.status, 0), pid);
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) o.lines.push_back(line);
    o.err = read_file(err);
    return o;
  }

  fs::path panic_file() const { return root / "logs" / "org.velmora.app" / "panic.txt"; }

  fs::path root;
};

// What each step had left behind when the next one ran.
const std::string kNone = "recorder=0 secrets=0 inference=0";
const std::string kFirstTwo = "recorder=1 secrets=1 inference=0";
const std::string kAll = "recorder=1 secrets=1 inference=1";

TEST_F(Startup, SetupStepsRunInOrder) {
  Outcome o = run("ok");
  ASSERT_TRUE(WIFEXITED(o.status)) << o.err;
  EXPECT_EQ(WEXITSTATUS(o.status), 0) << o.err;
  // Panic recorder (the log directory), secret store, resource and cache
  // directories, the inference service registered, then the main window.
  EXPECT_EQ(o.lines, (std::vector<std::string>{
                         "path log " + kNone,
                         "path resource " + kFirstTwo,
                         "path cache " + kFirstTwo,
                         "window main " + kAll,
                         "setup done",
                     }));
  EXPECT_FALSE(fs::exists(panic_file()));
}

TEST_F(Startup, FailingStepPanicsOnceTheRecordIsWritten) {
  struct Case {
    std::string scenario;
    std::string error;  // the failing step's message
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"no-cache",
       "unknown home directory",
       {"path log " + kNone, "path resource " + kFirstTwo, "path cache " + kFirstTwo}},
      // The main window's entry is looked up after the service is registered.
      {"no-main-window",
       "config/app.json has no main window",
       {"path log " + kNone, "path resource " + kFirstTwo, "path cache " + kFirstTwo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::error_code ec;
    fs::remove(panic_file(), ec);
    Outcome o = run(c.scenario);
    const std::string message =
        "Failed to setup app: error encountered during setup hook: " + c.error;

    // The panic ends the program on the main thread; nothing comes after it.
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT) << o.status;
    std::vector<std::string> want = c.steps;
    want.push_back("event native-panic null");
    EXPECT_EQ(o.lines, want);
    EXPECT_NE(o.err.find("thread 'main' panicked at "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\n" + message + "\n"), std::string::npos) << o.err;

    // The recorder wrote the record before the panic went on to end the program.
    ASSERT_TRUE(fs::exists(panic_file()));
    std::istringstream record(read_file(panic_file()));
    std::string first, second, third;
    std::getline(record, first);
    std::getline(record, second);
    std::getline(record, third);
    EXPECT_EQ(first, message);
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(at \S+\.cpp:\d+:\d+ on thread main)")))
        << second;
    EXPECT_FALSE(third.empty()) << "no backtrace";
  }
}

}  // namespace
