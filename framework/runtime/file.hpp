// Whole-file reads and writes of the program's own files, with system errors
// ("{} (os error {})"). None of them follows a symbolic link at the file's own
// name or waits on a FIFO: such a file is refused with "{} is a symbolic link"
// or "{} is not a regular file" (the path), and left as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::fw::file {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The whole of a regular file; one of more than `max` bytes fails with
// "{} is larger than {} bytes".
Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path,
                                             std::uint64_t max = kNoLimit);
Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max = kNoLimit);

// Creates or truncates the file in place and writes the bytes whole
// (permissions 0666 reduced by the process's file-creation mask).
Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Status write(const std::filesystem::path& path, std::string_view text);

// Creates the file, which must not exist yet under any kind, and writes the bytes whole.
Status write_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Writes a new file beside this one under a name of its own ("{name}.{random}.tmp",
// created exclusively), then renames it over the file, so a reader never sees a
// half-written file and nothing at any other name is written. The temporary file
// is removed on failure.
Status replace(const std::filesystem::path& path, std::string_view text);

// Sets the modification time to now, leaving the access time: a regular file or
// a folder, not followed when it is a link.
Status touch(const std::filesystem::path& path);

}  // namespace velmora::fw::file
