// A later launch reduced to its hand-over: waits for a byte (or the end) on
// standard input, connects to the single-instance socket, writes the working
// directory, two zero bytes and the arguments joined by zero bytes, ends its
// side and exits. Built without sanitizers so that hundreds start quickly.
//
//   launch_probe <socket path> <working directory> <argument>...
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/unix_client.hpp"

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

  int fd = velmora::testing::connect_unix(argv[1]);
  if (fd < 0 || !velmora::testing::send_all(fd, message)) return 1;
  shutdown(fd, SHUT_WR);
  close(fd);
  return 0;
}
