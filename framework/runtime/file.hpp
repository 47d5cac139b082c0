// Whole-file reads and writes with system errors ("{} (os error {})").
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::fw::file {

// The whole file.
Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path);
Result<std::string> read_text(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes whole (permissions 0666
// reduced by the process's file-creation mask).
Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Status write(const std::filesystem::path& path, std::string_view text);

// Writes beside the file under `temp_suffix`, then renames over it, so a reader
// never sees a half-written file. The temporary file is removed on failure.
Status replace(const std::filesystem::path& path, std::string_view text,
               std::string_view temp_suffix = ".tmp");

}  // namespace velmora::fw::file
