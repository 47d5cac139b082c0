// The program file of this process, and starting it afresh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::fw {

// The program file this process was started from. It is read once, at the
// first call, which comes at start-up: an installed update puts the new
// program file at this same path, while the kernel's own link of the running
// process then names the replaced file.
Result<std::filesystem::path> program_path();

// Replaces this process with the program at `program_path`, started with
// `args` (argument 0 first), so that a restart after an update runs the new
// program. Returns only when that fails.
Error exec_program(std::vector<std::string> args);

}  // namespace velmora::fw
