// The three secret commands called as the dispatcher calls them, each answer
// waited for with a bound, and child runs of the test program for start-up cases.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/credentials.hpp"

namespace velmora::testing {

template <class T>
fw::Result<T> wait_for(std::future<fw::Result<T>> f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return fw::Error("no answer in time");
  return f.get();
}

inline fw::Result<std::optional<std::string>> load(const std::string& name) {
  auto p = std::make_shared<std::promise<fw::Result<std::optional<std::string>>>>();
  auto f = p->get_future();
  credentials::secret_load(name, [p](auto r) { p->set_value(std::move(r)); });
  return wait_for(std::move(f));
}
inline fw::Status save(const std::string& name, const std::string& secret) {
  auto p = std::make_shared<std::promise<fw::Status>>();
  auto f = p->get_future();
  credentials::secret_save(name, secret, [p](fw::Status r) { p->set_value(std::move(r)); });
  return wait_for(std::move(f));
}
inline fw::Status forget(const std::string& name) {
  auto p = std::make_shared<std::promise<fw::Status>>();
  auto f = p->get_future();
  credentials::secret_forget(name, [p](fw::Status r) { p->set_value(std::move(r)); });
  return wait_for(std::move(f));
}

// The failure's text, or "<ok>".
inline std::string failure(const fw::Status& s) { return s ? "<ok>" : s.error().message(); }
template <class T>
std::string failure(const fw::Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

// Saves `count` secrets named {prefix}{i} at once, then reads each back and forgets it.
inline void save_many_at_once(const std::string& prefix, int count) {
  std::vector<std::future<fw::Status>> saves;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_shared<std::promise<fw::Status>>();
    saves.push_back(p->get_future());
    credentials::secret_save(prefix + std::to_string(i), "v" + std::to_string(i),
                             [p](fw::Status r) { p->set_value(std::move(r)); });
  }
  for (auto& f : saves) EXPECT_TRUE(wait_for(std::move(f)).ok());
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(load(prefix + std::to_string(i)).value(), "v" + std::to_string(i));
    ASSERT_TRUE(forget(prefix + std::to_string(i)).ok());
  }
}

// Runs this test program again for the tests `filter` selects, with `env` set
// in its environment (a null value removes the variable). Its exit code
// (128 + the signal when killed) and its output; killed after 30 s of silence.
inline std::pair<int, std::string> run_self(
    const std::string& filter,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::execl(exe.c_str(), exe.c_str(), filter_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) {
      ::kill(pid, SIGKILL);
      out += "[child timed out]";
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

}  // namespace velmora::testing
