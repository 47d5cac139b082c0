#include "framework/runtime/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::fw::file {
namespace {

template <class Buffer>
Result<Buffer> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  Buffer out;
  char chunk[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      Error e = Error::last_os();
      ::close(fd);
      return e;
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path) {
  return read_all<std::vector<std::uint8_t>>(path);
}

Result<std::string> read_text(const std::filesystem::path& path) {
  return read_all<std::string>(path);
}

Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::last_os();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      Error e = Error::last_os();
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return Error::last_os();
  return {};
}

Status write(const std::filesystem::path& path, std::string_view text) {
  return write(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Status replace(const std::filesystem::path& path, std::string_view text,
               std::string_view temp_suffix) {
  std::filesystem::path tmp = path;
  tmp += std::string(temp_suffix);
  Status written = write(tmp, text);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = Error::last_os();
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace velmora::fw::file
