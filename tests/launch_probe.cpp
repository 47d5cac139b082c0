// A later launch reduced to its hand-over: waits for a byte (or the end) on
// standard input, connects to the single-instance socket, writes the working
// directory, two zero bytes and the arguments joined by zero bytes, ends its
// side and exits. Built without sanitizers so that hundreds start quickly.
//
//   launch_probe <socket path> <working directory> <argument>...
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string message = argv[2];
  message.append(2, '\0');
  for (int i = 3; i < argc; ++i) {
    if (i > 3) message.push_back('\0');
    message += argv[i];
  }
  char go;
  (void)!read(0, &go, 1);

  sockaddr_un addr{};
  const std::size_t len = std::strlen(argv[1]);
  if (len >= sizeof addr.sun_path) return 2;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, argv[1], len + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  for (std::size_t off = 0; off < message.size();) {
    ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return 1;
    off += std::size_t(n);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  return 0;
}
