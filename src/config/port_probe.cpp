/*
 * Tests a port by really binding and listening, then closing the socket, so the answer holds only
 * for that moment.
 */
#include "config/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace tavu {

bool canListen(uint32_t port) {
  // Checked before the cast to 16 bits below, where 65616 would wrap to 80 and probe the wrong
  // port.
  if (port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, SOMAXCONN) == 0;
  ::close(fd);
  return ok;
}

void printListenFailure(uint32_t port) {
  std::fprintf(stderr, "listen on %u fail\n", static_cast<unsigned>(port));  // exact text
  std::fflush(stderr);
}

}  // namespace tavu
