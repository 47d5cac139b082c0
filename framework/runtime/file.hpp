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

// A folder of the program's own, held open, so that what is done in it stays in
// that folder whatever is renamed or linked meanwhile. Of the folder's path,
// the last `owned` steps are the program's (for example "org.velmora.app/nets")
// and are opened one by one without following a link: a link at any of them
// fails with "{} is a symbolic link" (the path up to that step), anything else
// with the system's error. The steps above belong to the user's environment
// and are followed as usual.
class Folder {
 public:
  // With `create`, missing steps are made (permissions 0777 reduced by the
  // process's file-creation mask).
  static Result<Folder> open(const std::filesystem::path& dir, std::size_t owned, bool create);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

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

// The same, for the file `name` of a folder held open (errors name the
// folder's path joined with `name`).
Result<std::vector<std::uint8_t>> read_bytes(const Folder& dir, std::string_view name,
                                             std::uint64_t max = kNoLimit);
Result<std::string> read_text(const Folder& dir, std::string_view name,
                              std::uint64_t max = kNoLimit);
Status write_new(const Folder& dir, std::string_view name, std::span<const std::uint8_t> bytes);
Status replace(const Folder& dir, std::string_view name, std::string_view text);
Status touch(const Folder& dir, std::string_view name);

// Sets the modification time to now, leaving the access time: a regular file or
// a folder, not followed when it is a link.
Status touch(const std::filesystem::path& path);

}  // namespace velmora::fw::file
