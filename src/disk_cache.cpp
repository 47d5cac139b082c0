#include "src/disk_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "framework/runtime/file.hpp"
#include "framework/runtime/log.hpp"

namespace velmora::disk_cache {

namespace {

struct Candidate {
  timespec modified;
  std::string name;
};

bool newer(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// Removes `name` of the folder `dir`: a folder with everything in it, anything
// else as one entry. A link is never followed: the removal stays inside the
// folder whatever is put in place of an entry meanwhile. 0 or the first error.
int remove_at(int dir, const char* name, int depth = 0) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
  if (depth >= 256) return ELOOP;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Something else took the folder's place after it was looked at.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int first = 0;
  while (const dirent* d = ::readdir(listing)) {
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    const int err = remove_at(fd, d->d_name, depth + 1);
    if (err != 0 && err != ENOENT && first == 0) first = err;
  }
  ::closedir(listing);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return first != 0 ? first : errno;
  return 0;
}

}  // namespace

fw::Status keep_recent(const std::filesystem::path& given, std::size_t keep) {
  // "/a/b/" names the entry "/a/b", which lives in "/a".
  std::filesystem::path entry = given;
  while (entry.has_relative_path() && !entry.has_filename()) entry = entry.parent_path();
  if (!entry.has_relative_path()) {
    if (auto st = fw::file::touch(entry); !st) return st;
    return fw::Error("a cache entry has a parent");
  }
  std::filesystem::path folder = entry.parent_path();
  // A bare name lives in the current folder.
  if (folder.empty()) folder = ".";

  // The cache folder and the program's folder above it are never followed:
  // only entries of the real folder are touched, listed and removed.
  auto opened = fw::file::Folder::open(folder, kOwnedSteps, false);
  if (!opened) return std::move(opened).error();
  const fw::file::Folder& held = *opened;
  if (auto st = fw::file::touch(held, entry.filename().string()); !st) return st;

  const int listed = ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    fw::Error e = fw::Error::last_os();
    if (listed >= 0) ::close(listed);
    return e;
  }
  const int dir_fd = ::dirfd(dir);
  std::vector<Candidate> candidates;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat st;
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    candidates.push_back({st.st_mtim, std::string(name)});
  }

  std::sort(candidates.begin(), candidates.end(), newer);
  for (std::size_t i = keep; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // Removed through the listed folder: a folder put in its place meanwhile
    // is not the one emptied.
    const int err = remove_at(dir_fd, c.name.c_str());
    if (err != 0)
      fw::log::warn("velmora_lib::disk_cache", "removing {}: {}", (folder / c.name).string(),
                    fw::os_error_text(err));
  }
  ::closedir(dir);
  return {};
}

}  // namespace velmora::disk_cache
