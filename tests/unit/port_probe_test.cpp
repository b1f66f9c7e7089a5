// The port probe run before start-up: free ports pass, taken and impossible ones do not.
#include "config/port_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Listens on an ephemeral port on every IPv4 address for as long as it lives.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint32_t port() const { return port_; }
  void release() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

}  // namespace

TEST(PortProbe, RefusesTakenAndImpossiblePorts) {
  HeldPort held;
  ASSERT_NE(held.port(), 0u);
  struct Case {
    std::string what;
    uint32_t port;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"taken by a listener", held.port(), "address already in use"},
      {"beyond 16 bits", 65536, "a port number is at most 65535"},
      {"far beyond 16 bits", 0xFFFFFFFFu, "a port number is at most 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(tavu::canListen(c.port));
    EXPECT_EQ(tavu::portProbeFailure(c.port).value_or("(none)"), c.reason);
  }
}

TEST(PortProbe, PassesAPortOnceItIsFreeAndLeavesItFree) {
  // A port just given up may be taken by a test running beside; then another is tried.
  bool passed = false;
  for (int attempt = 0; attempt < 5 && !passed; ++attempt) {
    HeldPort held;
    const uint32_t port = held.port();
    held.release();
    passed = tavu::canListen(port) && tavu::canListen(port);  // the probe holds nothing
  }
  EXPECT_TRUE(passed);
}

TEST(PortProbe, FailureLineIsTheFixedTextThenTheReason) {
  ::testing::internal::CaptureStderr();
  tavu::printListenFailure(8080, "address already in use");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "listen on 8080 fail\naddress already in use\n");
}
