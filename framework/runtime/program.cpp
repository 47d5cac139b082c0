/*
 * Locates the running program through the kernel's /proc/self/exe link, caching the answer from
 * the first call, and replaces the process with that file through execv, so a restart runs
 * whatever file now sits at that path.
 */
#include "framework/runtime/program.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace velmora::fw {

Result<std::filesystem::path> program_path() {
  // The static is filled once, and a failure is kept too, so every later call returns the same
  // path or the same error.
  static const Result<std::filesystem::path> path = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::os(ec.value()).context("locating the running program");
    return exe;
  }();
  return path;
}

Error exec_program(std::vector<std::string> args) {
  auto exe = program_path();
  if (!exe) return exe.error();
  // With no arguments, argument 0 becomes the program's own path.
  if (args.empty()) args.push_back(exe->string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(exe->c_str(), argv.data());
  return Error::last_os().context(fmt::format("starting {}", exe->string()));
}

}  // namespace velmora::fw
