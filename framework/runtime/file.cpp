/*
 * Implements whole-file reads, writes, atomic replacement and touches on POSIX descriptors, either
 * by path (through AT_FDCWD) or relative to a Folder's held descriptor. The Folder overloads first
 * check the name with plain_name, then, like the path versions, hand a directory descriptor and a
 * name to a shared *_at helper; write by path opens its own file. The helpers open with
 * O_NOFOLLOW, check the type with fstat before acting, and leave closing to Fd on every return.
 * replace_at builds on write_new_at, and Folder::open walks the program's own steps one descriptor
 * at a time.
 */
#include "framework/runtime/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::fw::file {
namespace {

Error not_regular(const std::filesystem::path& path) {
  return Error(fmt::format("{} is not a regular file", path.string()));
}

// The error of an open that refused to follow a link or to wait: a link at the
// name is told as such, anything else is the system's error.
Error open_error(int dir, const char* name, const std::filesystem::path& path, int err) {
  struct stat st;
  if (err == ELOOP && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("{} is a symbolic link", path.string()));
  if (err == ENXIO) return not_regular(path);  // a FIFO nobody reads
  return Error::os(err);
}

// Owns one descriptor and closes it when it goes out of scope; a negative value means nothing is
// held.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure.
  Status close() {
    int fd = fd_;
    // Cleared before closing, so the destructor never closes the number a second time, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Error::last_os();
    return {};
  }

 private:
  int fd_;
};

Error open_error(const std::filesystem::path& path, int err) {
  return open_error(AT_FDCWD, path.c_str(), path, err);
}

template <class Buffer>
Result<Buffer> read_all(int dir, const char* name, const std::filesystem::path& path,
                        std::uint64_t max) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; the fstat below then refuses it as
  // not regular.
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(dir, name, path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  auto too_large = [&] {
    return Error(fmt::format("{} is larger than {} bytes", path.string(), max));
  };
  // A file the system reports as too large is refused before any byte is read.
  if (static_cast<std::uint64_t>(st.st_size) > max) return too_large();
  Buffer out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (got == 0) break;
    // Files whose size the system does not tell (/proc) are bounded as they are read.
    if (static_cast<std::uint64_t>(got) > max - out.size()) return too_large();
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

// Loops because write may take fewer bytes than asked; an interrupted call is retried without
// advancing.
Status write_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Status write_new_at(int dir, const char* name, const std::filesystem::path& path,
                    std::span<const std::uint8_t> bytes) {
  // O_EXCL with O_CREAT fails with EEXIST on any existing entry, a symbolic link included, so
  // nothing already there is opened.
  Fd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return open_error(dir, name, path, errno);
  Status written = write_fd(fd.get(), bytes);
  // The explicit close runs only after a full write, so its own failure is reported; after a
  // failed write the destructor closes quietly.
  if (written) written = fd.close();
  return written;
}

Status replace_at(int dir, const std::string& name, const std::filesystem::path& path,
                  std::string_view text) {
  // A name taken by another entry gets a fresh random name; attempts 0 to 8 make nine tries before
  // EEXIST is returned.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) return Error::last_os();
    // For name "cfg" and nonce 0x1f this is "cfg.000000000000001f.tmp".
    const std::string tmp = name + fmt::format(".{:016x}.tmp", nonce);
    std::filesystem::path shown = path;
    // Appends only the suffix, so errors show the caller's full path with ".{nonce}.tmp" added.
    shown += tmp.substr(name.size());
    Status written = write_new_at(dir, tmp.c_str(), shown, bytes_of(text));
    if (!written && written.error().os_code() == EEXIST && attempt < 8) continue;
    if (!written) {
      // On EEXIST the entry belongs to someone else and is left alone; any other failure removes
      // the partly written temporary file.
      if (written.error().os_code() != EEXIST) ::unlinkat(dir, tmp.c_str(), 0);
      return written;
    }
    // Both names are relative to one directory descriptor, so the rename replaces the file in that
    // same folder.
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
      Error e = Error::last_os();
      ::unlinkat(dir, tmp.c_str(), 0);
      return e;
    }
    return {};
  }
}

// The first stat refuses a link or special file by its kind; the open and fstat after it check
// again because the entry can change in between.
Status touch_at(int dir, const char* name, const std::filesystem::path& path) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
  if (S_ISLNK(st.st_mode)) return Error(fmt::format("{} is a symbolic link", path.string()));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular(path);
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(dir, name, path, errno);
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular(path);
  // UTIME_OMIT leaves the access time, UTIME_NOW sets the modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0) return Error::last_os();
  return {};
}

// A name of a folder's own: one step, not "." nor "..".
Status plain_name(const Folder& dir, std::string_view name) {
  // Refusing empty names, "." , ".." and any slash keeps every openat on the folder's own entry.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return Error(fmt::format("{} is not a file name of {}", name, dir.path().string()));
  return {};
}

}  // namespace

Result<Folder> Folder::open(const std::filesystem::path& dir, std::size_t owned, bool create) {
  // For "/home/u/.local/org.velmora.app/nets" with owned 2, parts are "/", "home", "u", ".local",
  // "org.velmora.app", "nets"; first is 4, so "/home/u/.local" is opened following links and the
  // last two steps one by one.
  const std::filesystem::path normal = dir.lexically_normal();
  std::vector<std::filesystem::path> parts(normal.begin(), normal.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
  std::size_t first = parts.size() - std::min(owned, parts.size());
  // The root of an absolute path is never a step of the program's.
  if (normal.has_root_directory() && first == 0 && !parts.empty()) first = 1;
  std::filesystem::path above;
  for (std::size_t i = 0; i < first; ++i) above /= parts[i];
  // A relative path whose steps are all owned starts from the working directory.
  if (above.empty()) above = ".";
  int fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(above, ec);
    if (ec) return Error::os(ec.value());
    fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Error::last_os();
  // The path starts empty when nothing lies above, so error messages read like the relative path
  // given.
  Folder out(fd, first == 0 ? std::filesystem::path() : above);
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string step = parts[i].string();
    out.path_ /= parts[i];
    // lexically_normal leaves ".." only as leading steps of a relative path, as in "../x"; such a
    // step is refused rather than climbing.
    if (step == "..") return Error(fmt::format("{} leaves its folder", out.path_.string()));
    if (step == ".") continue;
    // Each step opens relative to the previous descriptor, which is closed once the next one is
    // held.
    auto open_step = [&] {
      return ::openat(out.fd_, step.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    };
    int next = open_step();
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated because another process may have made the folder meanwhile; the reopen
      // still refuses a link.
      if (::mkdirat(out.fd_, step.c_str(), 0777) != 0 && errno != EEXIST) return Error::last_os();
      next = open_step();
    }
    if (next < 0) {
      const int err = errno;
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(out.fd_, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Error(fmt::format("{} is a symbolic link", out.path_.string()));
      return Error::os(err);
    }
    ::close(std::exchange(out.fd_, next));
  }
  // The finished Folder reports the path exactly as the caller gave it, not the normalized form.
  out.path_ = dir;
  return out;
}

// The source is left with -1, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // The check keeps a self-move from closing the descriptor it would then keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t max) {
  return read_all<std::vector<std::uint8_t>>(AT_FDCWD, path.c_str(), path, max);
}

Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max) {
  return read_all<std::string>(AT_FDCWD, path.c_str(), path, max);
}

Result<std::vector<std::uint8_t>> read_bytes(const Folder& dir, std::string_view name,
                                             std::uint64_t max) {
  // The name is checked first so the read stays in the folder.
  if (auto ok = plain_name(dir, name); !ok) return ok.error();
  const std::string n(name);
  return read_all<std::vector<std::uint8_t>>(dir.fd(), n.c_str(), dir.path() / n, max);
}

Result<std::string> read_text(const Folder& dir, std::string_view name, std::uint64_t max) {
  if (auto ok = plain_name(dir, name); !ok) return ok.error();
  const std::string n(name);
  return read_all<std::string>(dir.fd(), n.c_str(), dir.path() / n, max);
}

Status write_new(const Folder& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  if (auto ok = plain_name(dir, name); !ok) return ok;
  const std::string n(name);
  return write_new_at(dir.fd(), n.c_str(), dir.path() / n, bytes);
}

Status replace(const Folder& dir, std::string_view name, std::string_view text) {
  if (auto ok = plain_name(dir, name); !ok) return ok;
  const std::string n(name);
  return replace_at(dir.fd(), n, dir.path() / n, text);
}

Status touch(const Folder& dir, std::string_view name) {
  if (auto ok = plain_name(dir, name); !ok) return ok;
  const std::string n(name);
  return touch_at(dir.fd(), n.c_str(), dir.path() / n);
}

Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Truncated only once it is known to be a regular file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  // A FIFO without a reader already fails the open with ENXIO under O_NONBLOCK; other non-regular
  // files stop here, before the truncate.
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  if (::ftruncate(fd.get(), 0) != 0) return Error::last_os();
  if (auto st = write_fd(fd.get(), bytes); !st) return st;
  // The close is reported too, so a failure it returns is not lost.
  return fd.close();
}

Status write(const std::filesystem::path& path, std::string_view text) {
  return write(path, bytes_of(text));
}

Status write_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_new_at(AT_FDCWD, path.c_str(), path, bytes);
}

Status replace(const std::filesystem::path& path, std::string_view text) {
  // Relative to the folder named, so that the temporary file and the rename
  // meet in one folder.
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, meaning the working directory.
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error::last_os();
  return replace_at(dir.get(), path.filename().string(), path, text);
}

Status touch(const std::filesystem::path& path) { return touch_at(AT_FDCWD, path.c_str(), path); }

}  // namespace velmora::fw::file
