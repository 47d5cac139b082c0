// The application's directories on Linux, after the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/runtime/program.hpp"

namespace velmora::fw {

// Reads an environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// cache: $XDG_CACHE_HOME or ~/.cache; logs: $XDG_DATA_HOME or ~/.local/share, then "logs";
// config: $XDG_CONFIG_HOME or ~/.config; data: $XDG_DATA_HOME or ~/.local/share; each
// followed by the identifier (logs: identifier, then "logs"). XDG variables that are
// empty or relative are ignored. Resource: the folder of the running program.
Result<std::filesystem::path> resolve_dir(BaseDir dir, const std::string& identifier,
                                          const EnvLookup& env);

// The folder that holds the running program (the folder of `program_path`).
Result<std::filesystem::path> executable_dir();

}  // namespace velmora::fw

namespace velmora::fw {

// The running program's command line as it received it, program path first.
std::vector<std::string> process_arguments();

}  // namespace velmora::fw
