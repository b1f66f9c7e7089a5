#include "config/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "text/text.h"

namespace tavu {

std::optional<std::string> portProbeFailure(uint32_t port) {
  if (port > 65535) return std::string("a port number is at most 65535");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return text::errorText(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<std::string> failure;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0)
    failure = text::errorText(errno);
  ::close(fd);
  return failure;
}

bool canListen(uint32_t port) { return !portProbeFailure(port); }

void printListenFailure(uint32_t port, const std::string& reason) {
  std::fprintf(stderr, "listen on %u fail\n%s\n", static_cast<unsigned>(port),  // exact text
               reason.c_str());
  std::fflush(stderr);
}

}  // namespace tavu
