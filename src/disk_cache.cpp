#include "src/disk_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "framework/runtime/log.hpp"

namespace velmora::disk_cache {

namespace {

struct Candidate {
  timespec modified;
  bool folder;
  std::filesystem::path path;
};

bool newer(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

// Marks the entry as just used: modification time now, access time unchanged.
fw::Status touch(const std::filesystem::path& entry) {
  const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fw::Error::last_os();
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  const int rc = ::futimens(fd, times);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fw::Error::os(err);
  return {};
}

}  // namespace

fw::Status keep_recent(const std::filesystem::path& given, std::size_t keep) {
  // "/a/b/" names the entry "/a/b", which lives in "/a".
  std::filesystem::path entry = given;
  while (entry.has_relative_path() && !entry.has_filename()) entry = entry.parent_path();
  if (auto st = touch(entry); !st) return st;

  if (!entry.has_relative_path()) return fw::Error("a cache entry has a parent");
  std::filesystem::path folder = entry.parent_path();
  // A bare name lives in the current folder.
  if (folder.empty()) folder = ".";

  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fw::Error::last_os();
  std::vector<Candidate> candidates;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.front() == '.') continue;
    std::filesystem::path path = folder / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    candidates.push_back({st.st_mtim, S_ISDIR(st.st_mode), std::move(path)});
  }
  ::closedir(dir);

  std::sort(candidates.begin(), candidates.end(), newer);
  for (std::size_t i = keep; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    int err = 0;
    if (c.folder) {
      std::error_code ec;
      // Nothing removed means the folder vanished after the listing.
      if (std::filesystem::remove_all(c.path, ec) == 0 && !ec) err = ENOENT;
      if (ec) err = ec.value();
    } else if (::unlink(c.path.c_str()) != 0) {
      err = errno;
    }
    if (err != 0)
      fw::log::warn("velmora_lib::disk_cache", "removing {}: {}", c.path.string(),
                    fw::os_error_text(err));
  }
  return {};
}

}  // namespace velmora::disk_cache
