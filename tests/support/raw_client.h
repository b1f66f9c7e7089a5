#pragma once
// Raw client connections for the tests of the connection layer: from a chosen loopback
// address, with bounded waits for the server to answer or to close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavutest {

// A TCP connection from `source` (any 127.x.y.z address) to 127.0.0.1:port; -1 on failure.
// Its source port lies below the system's ephemeral range: a socket bound to a port blocks
// a server that later listens on the same port on every address, and the servers of the
// tests running beside get their ports from that range.
inline int connectFrom(const std::string& source, unsigned port) {
  static std::atomic<unsigned> next{0};
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const unsigned first = low > 12000 ? low - 11000 : 1024;
  const unsigned span = low > first ? low - first : 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(first + (next++ + ::getpid()) % span));
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      if (errno == EADDRINUSE) continue;
      return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      if (errno == EADDRNOTAVAIL || errno == EADDRINUSE) continue;
      return -1;
    }
    return fd;
  }
  return -1;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct CloseWait {
  bool closed = false;                // the server closed (end of stream or reset)
  std::chrono::milliseconds after{};  // how long that took
  std::string bytes;                  // what arrived meanwhile
};

// Reads until the server closes the connection or `limit` passes.
inline CloseWait waitClosed(int fd, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  CloseWait w;
  auto start = steady_clock::now();
  auto deadline = start + limit;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
    if (r <= 0) {
      if (left <= 0) break;
      continue;
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      w.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    w.closed = true;
    break;
  }
  w.after = duration_cast<milliseconds>(steady_clock::now() - start);
  return w;
}

// Raises this process's soft descriptor limit to its hard limit; returns the limit in force.
inline size_t raiseOwnDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(r.rlim_cur);
}

}  // namespace tavutest
