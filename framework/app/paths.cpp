/*
 * Resolves the application's Linux directories through an injectable environment lookup and splits
 * the process command line. resolve_dir picks the XDG variable for each BaseDir, xdg accepts it
 * only when it is absolute and otherwise falls back to a path under home_dir, and the identifier
 * is appended last.
 */
#include "framework/app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/runtime/file.hpp"

namespace velmora::fw {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

Result<std::filesystem::path> home_dir(const EnvLookup& env) {
  // HOME wins when it is set and non-empty; otherwise the password entry for the real user id is
  // used, and an empty pw_dir counts as missing.
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return Error("unknown home directory");
}

// An XDG variable if it holds an absolute path, else the home-relative default.
Result<std::filesystem::path> xdg(const EnvLookup& env, const char* var, const char* fallback) {
  // A relative value is ignored: with HOME=/home/u and XDG_CACHE_HOME set to "cache", AppCache
  // resolves to /home/u/.cache/<identifier>.
  if (auto v = env(var); v && !v->empty() && std::filesystem::path(*v).is_absolute()) {
    return std::filesystem::path(*v);
  }
  auto home = home_dir(env);
  if (!home) return home.error();
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> executable_dir() {
  auto exe = program_path();
  if (!exe) return exe.error();
  return exe->parent_path();
}

Result<std::filesystem::path> resolve_dir(BaseDir dir, const std::string& identifier,
                                          const EnvLookup& env) {
  Result<std::filesystem::path> base = Error("unknown directory");
  switch (dir) {
    case BaseDir::AppCache:
      base = xdg(env, "XDG_CACHE_HOME", ".cache");
      break;
    case BaseDir::AppConfig:
      base = xdg(env, "XDG_CONFIG_HOME", ".config");
      break;
    case BaseDir::AppData:
    // Logs share the data base directory; "logs" is appended after the identifier below.
    case BaseDir::AppLog:
      base = xdg(env, "XDG_DATA_HOME", ".local/share");
      break;
    case BaseDir::Resource:
      // Resource returns at once, so no identifier is appended.
      return executable_dir();
  }
  if (!base) return base.error();
  auto path = *base / identifier;
  if (dir == BaseDir::AppLog) path /= "logs";
  return path;
}

}  // namespace velmora::fw

namespace velmora::fw {

std::vector<std::string> process_arguments() {
  // Arguments in /proc/self/cmdline each end in NUL: "a\0b\0" yields ["a","b"], because the final
  // NUL moves start to size and stops the loop without an empty entry; an unreadable file yields
  // an empty list.
  auto read = file::read_text("/proc/self/cmdline");
  const std::string all = read ? std::move(read).value() : std::string();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace velmora::fw
