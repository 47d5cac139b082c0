// Installation of a verified update: unpack the gzip tar beside the installed
// program folder, then exchange the two folders.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "framework/codec/debug.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/runtime/log.hpp"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace velmora::fw::plugins::updater {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kInstalledPerm = 0755;

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The components of an archive path, with "." and empty ones dropped; an
// absolute path or a ".." component is refused.
Result<std::vector<std::string>> entry_components(std::string_view path) {
  if (path.empty() || path.front() == '/')
    return Error(
        fmt::format("the update archive entry {} is outside the app folder", debug_quote(path)));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == path.npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..")
      return Error(
          fmt::format("the update archive entry {} is outside the app folder", debug_quote(path)));
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// What the first pass over an archive learnt: the paths of its symbolic links.
struct Survey {
  std::set<std::string> links;
};

// A symbolic link must resolve to a place inside the top-level folder of its
// entry. Its target is read as written, so it may not pass through another
// link of the archive: `d -> .` makes `d/d/../..` lead above where it reads.
Status check_symlink(const std::vector<std::string>& entry, std::string_view path,
                     std::string_view target, const Survey& survey) {
  auto outside = [&] {
    return Error(fmt::format("the update archive link {} points outside the app folder ({})",
                             debug_quote(path), debug_quote(target)));
  };
  if (target.empty() || target.front() == '/') return outside();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == target.npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  // The folders the target is read from, its own folder first, are no links.
  std::vector<std::string> stack;
  for (std::size_t i = 0; i + 1 < entry.size(); ++i) {
    stack.push_back(entry[i]);
    if (survey.links.contains(join(stack))) return outside();
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (stack.size() <= 1) return outside();
      stack.pop_back();
      continue;
    }
    stack.push_back(parts[i]);
    if (i + 1 < parts.size() && survey.links.contains(join(stack))) return outside();
  }
  return {};
}

Error unpack_failed(archive* a) {
  const char* why = archive_error_string(a);
  return Error(fmt::format("failed to unpack the update: {}", why ? why : "unknown error"));
}

Result<ReadPtr> open_archive(std::span<const std::uint8_t> bytes) {
  ReadPtr in(archive_read_new(), archive_read_free);
  if (!in) return Error("failed to unpack the update: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return unpack_failed(in.get());
  return in;
}

// The first pass, which writes nothing: the archive stays within `limits`
// (entries, and the declared sizes of its files, counted before their
// contents are read), and its links are noted.
Result<Survey> survey(std::span<const std::uint8_t> bytes, const Limits& limits) {
  auto in = open_archive(bytes);
  if (!in) return in.error();
  Survey out;
  std::uint64_t entries = 0, total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unpack_failed(in->get());
    if (++entries > limits.entries)
      return Error(fmt::format("the update archive holds more than the limit of {} entries",
                               limits.entries));
    // A hard link's contents count as a file's: it may carry data of its own.
    if (archive_entry_filetype(entry) == AE_IFREG) {
      auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (size > limits.unpacked_bytes - total)
        return Error(fmt::format("the update archive unpacks to more than the limit of {}",
                                 size_text(limits.unpacked_bytes)));
      total += size;
    }
    const char* path = archive_entry_pathname(entry);
    if (path && archive_entry_filetype(entry) == AE_IFLNK) {
      if (auto parts = entry_components(path); parts && !parts->empty())
        out.links.insert(join(*parts));
    }
    if (archive_read_data_skip(in->get()) != ARCHIVE_OK) return unpack_failed(in->get());
  }
  return out;
}

// What each path of the archive holds once the entries read so far are
// written: the kind of its last entry (a hard link counts as a regular file).
using Written = std::map<std::string, mode_t>;

// A hard link may name only a regular file that an earlier entry wrote, read
// through no link: never a link, a folder or a missing entry.
bool hardlink_names_file(const std::vector<std::string>& target, const Written& written) {
  std::vector<std::string> stack;
  for (std::size_t i = 0; i + 1 < target.size(); ++i) {
    stack.push_back(target[i]);
    auto it = written.find(join(stack));
    if (it != written.end() && it->second != AE_IFDIR) return false;
  }
  auto it = written.find(join(target));
  return it != written.end() && it->second == AE_IFREG;
}

Status unpack(std::span<const std::uint8_t> bytes, const fs::path& into, const Limits& limits) {
  auto surveyed = survey(bytes, limits);
  if (!surveyed) return surveyed.error();
  auto opened = open_archive(bytes);
  if (!opened) return opened.error();
  ReadPtr in = std::move(*opened);
  WritePtr out(archive_write_disk_new(), archive_write_free);
  if (!out) return Error("failed to unpack the update: out of memory");
  // Paths are made absolute below `into` after they passed the checks here;
  // libarchive's own checks guard against writing through links on disk.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  Written written;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unpack_failed(in.get());
    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return Error("failed to unpack the update: an entry has no name");
    std::string path = raw_path;
    auto parts = entry_components(path);
    if (!parts) return parts.error();
    if (parts->empty()) continue;  // "./"

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      auto target = entry_components(hardlink);
      if (!target) return target.error();
      if (target->empty() || (*target)[0] != (*parts)[0] || !hardlink_names_file(*target, written))
        return Error(fmt::format("the update archive link {} points outside the app folder ({})",
                                 debug_quote(path), debug_quote(hardlink)));
      archive_entry_set_hardlink(entry, (into / join(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (auto st = check_symlink(*parts, path, target ? target : "", *surveyed); !st) return st;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error(fmt::format(
          "the update archive entry {} is a device file, fifo or socket, which an update may "
          "not hold",
          debug_quote(path)));
    }
    archive_entry_set_pathname(entry, (into / join(*parts)).c_str());
    // No set-user-id, set-group-id or sticky bits from a download, and
    // nothing that group or others may write; the executable bits stay.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kInstalledPerm);

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return unpack_failed(out.get());
    // A hard link's own data is written through it, as a file's.
    if (archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
          return unpack_failed(out.get());
      }
      if (r != ARCHIVE_EOF) return unpack_failed(in.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unpack_failed(out.get());
    written[join(*parts)] = hardlink ? AE_IFREG : type;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return unpack_failed(out.get());

  // Folders that the archive names only through what they hold were made
  // with the process's mask; they get the entries' mask too.
  constexpr auto writable = fs::perms::group_write | fs::perms::others_write;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(into, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() == fs::file_type::directory && (st.permissions() & writable) != fs::perms::none)
      fs::permissions(it->path(), writable, fs::perm_options::remove, ec);
    if (ec) break;
  }
  if (ec) return Error(fmt::format("failed to unpack the update: {}", ec.message()));
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) log::warn(kUpdaterLogTarget, "failed to remove {}: {}", p.string(), ec.message());
}

Error os_error(int code) { return Error::os(code); }

// An open folder with an exclusive lock on it, released when closed; a staging
// folder is locked for as long as its install runs.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  // False when the folder cannot be opened or another process holds its lock.
  bool take(const fs::path& dir, bool wait) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    int r;
    while ((r = flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    return r == 0;
  }

 private:
  int fd_ = -1;
};

// ".<name>.update-" followed by the six letters or digits of mkdtemp.
bool is_staging_name(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".update-";
  if (entry.size() != prefix.size() + 6 || entry.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(entry.begin() + std::ptrdiff_t(prefix.size()), entry.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Staging folders that an earlier install left behind when its process ended
// mid-way (killed while unpacking, say): nobody holds their lock any more.
void remove_stale_staging(const fs::path& parent, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (!is_staging_name(e.path().filename().string(), name)) continue;
    FolderLock lock;
    // Not a real folder (the lock opens no links), or an install in progress.
    if (!lock.take(e.path(), false)) continue;
    log::info(kUpdaterLogTarget, "removing {}, left by an earlier update", e.path().string());
    remove_quietly(e.path());
  }
}

}  // namespace

InstallOps InstallOps::system() {
  InstallOps ops;
  ops.exchange = [](const fs::path& a, const fs::path& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  };
  ops.rename = [](const fs::path& a, const fs::path& b) { return ::rename(a.c_str(), b.c_str()); };
  return ops;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = std::uint64_t(1) << 20, gib = std::uint64_t(1) << 30;
  if (bytes > 0 && bytes % gib == 0) return fmt::format("{} GiB", bytes / gib);
  if (bytes > 0 && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  return fmt::format("{} bytes", bytes);
}

Status install_archive(std::span<const std::uint8_t> archive, const fs::path& install_dir,
                       const InstallOps& ops, const Limits& limits) {
  std::error_code ec;
  fs::path app = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(app, ec))
    return Error(fmt::format("the app folder {} does not exist", install_dir.string()));
  fs::path parent = app.parent_path();
  std::string name = app.filename().string();

  remove_stale_staging(parent, name);
  std::string templ = (parent / ("." + name + ".update-XXXXXX")).string();
  if (!mkdtemp(templ.data()))
    return Error::last_os().context("failed to create a temporary folder for the update");
  fs::path staging = templ;
  // Held until this install is over; a folder whose lock is free was left by
  // a process that ended.
  FolderLock staging_lock;
  if (!staging_lock.take(staging, true)) {
    Error e = Error::last_os().context("failed to lock the temporary folder of the update");
    remove_quietly(staging);
    return e;
  }

  struct stat app_st {
  }, tmp_st{};
  if (stat(app.c_str(), &app_st) != 0 || stat(staging.c_str(), &tmp_st) != 0 ||
      app_st.st_dev != tmp_st.st_dev) {
    remove_quietly(staging);
    return Error("temp directory is not on the same mount point as the app");
  }

  if (auto st = unpack(archive, staging, limits); !st) {
    remove_quietly(staging);
    return st;
  }

  // The archive holds the program folder itself: exactly one top-level folder.
  fs::path fresh;
  int count = 0;
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    ++count;
    if (e.is_directory(ec) && !e.is_symlink(ec)) fresh = e.path();
  }
  if (ec || count != 1 || fresh.empty()) {
    remove_quietly(staging);
    return Error("the update archive must hold exactly one top-level folder");
  }

  if (ops.exchange(fresh, app) == 0) {
    log::info(kUpdaterLogTarget, "exchanged {} with the new version", app.string());
    remove_quietly(staging);  // now holds the previous version
  } else {
    int why = errno;
    log::info(kUpdaterLogTarget, "directory exchange refused ({}), moving instead",
              os_error(why).message());
    fs::path backup = parent / (name + " (previous version)");
    remove_quietly(backup);
    if (ops.rename(app, backup) != 0) {
      Error e = os_error(errno).context("Failed to move the new app into place");
      remove_quietly(staging);
      return e;
    }
    if (ops.rename(fresh, app) != 0) {
      int move_err = errno;
      if (ops.rename(backup, app) != 0) {
        remove_quietly(staging);
        return Error(fmt::format(
            "failed to install the update and to restore the previous app, which was left at {}",
            backup.string()));
      }
      remove_quietly(staging);
      return os_error(move_err).context("Failed to move the new app into place");
    }
    remove_quietly(backup);
    remove_quietly(staging);
  }

  if (utimensat(AT_FDCWD, app.c_str(), nullptr, 0) != 0)
    log::warn(kUpdaterLogTarget, "failed to refresh the modification time of {}: {}", app.string(),
              os_error(errno).message());
  return {};
}

}  // namespace velmora::fw::plugins::updater
