#include "framework/runtime/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::fw::file {
namespace {

Error not_regular(const std::filesystem::path& path) {
  return Error(fmt::format("{} is not a regular file", path.string()));
}

// The error of an open that refused to follow a link or to wait: a link at the
// name is told as such, anything else is the system's error.
Error open_error(const std::filesystem::path& path, int err) {
  struct stat st;
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("{} is a symbolic link", path.string()));
  if (err == ENXIO) return not_regular(path);  // a FIFO nobody reads
  return Error::os(err);
}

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
    fd_ = -1;
    if (::close(fd) != 0) return Error::last_os();
    return {};
  }

 private:
  int fd_;
};

template <class Buffer>
Result<Buffer> read_all(const std::filesystem::path& path, std::uint64_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  auto too_large = [&] {
    return Error(fmt::format("{} is larger than {} bytes", path.string(), max));
  };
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

}  // namespace

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t max) {
  return read_all<std::vector<std::uint8_t>>(path, max);
}

Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max) {
  return read_all<std::string>(path, max);
}

Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Truncated only once it is known to be a regular file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  if (::ftruncate(fd.get(), 0) != 0) return Error::last_os();
  if (auto st = write_fd(fd.get(), bytes); !st) return st;
  return fd.close();
}

Status write(const std::filesystem::path& path, std::string_view text) {
  return write(path, bytes_of(text));
}

Status write_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return open_error(path, errno);
  Status written = write_fd(fd.get(), bytes);
  if (written) written = fd.close();
  return written;
}

Status replace(const std::filesystem::path& path, std::string_view text) {
  for (int attempt = 0;; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) return Error::last_os();
    std::filesystem::path tmp = path;
    tmp += fmt::format(".{:016x}.tmp", nonce);
    Status written = write_new(tmp, bytes_of(text));
    if (!written && written.error().os_code() == EEXIST && attempt < 8) continue;
    if (!written) {
      if (written.error().os_code() != EEXIST) ::unlink(tmp.c_str());
      return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      Error e = Error::last_os();
      ::unlink(tmp.c_str());
      return e;
    }
    return {};
  }
}

Status touch(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::last_os();
  if (S_ISLNK(st.st_mode)) return Error(fmt::format("{} is a symbolic link", path.string()));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular(path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(path, errno);
  if (::fstat(fd.get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular(path);
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0) return Error::last_os();
  return {};
}

}  // namespace velmora::fw::file
