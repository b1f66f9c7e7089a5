// The frames between the server and a thumbnail helper: a descriptor travels with its frame,
// a payload after it, and a broken or silent peer is a failure, never a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fs/unique_fd.h"
#include "preview/helper_protocol.h"

namespace helper = imagepreview::helper;
using tavu::fs::UniqueFd;

namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

TEST(HelperProtocol, FramesCarryTheirDescriptorAndPayload) {
  Pair p;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ASSERT_TRUE(helper::sendFrame(
      p.a.get(), {.type = helper::Type::Make, .width = 64, .height = 32, .encoding = 2},
      readEnd.get()));
  const std::string thumb(100000, 'x');  // more than one socket read
  ASSERT_TRUE(helper::sendFrame(p.a.get(), {.type = helper::Type::Done}, -1, thumb));

  auto make = helper::receiveFrame(p.b.get());
  ASSERT_TRUE(make);
  EXPECT_EQ(make->frame.type, helper::Type::Make);
  EXPECT_EQ(make->frame.width, 64);
  EXPECT_EQ(make->frame.height, 32);
  EXPECT_EQ(make->frame.encoding, 2u);
  ASSERT_TRUE(make->fd.valid());
  // The descriptor received is the pipe's read end: what is written arrives through it.
  ASSERT_EQ(::write(writeEnd.get(), "ok", 2), 2);
  char buf[2] = {};
  EXPECT_EQ(::read(make->fd.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");

  auto done = helper::receiveFrame(p.b.get());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->frame.type, helper::Type::Done);
  EXPECT_FALSE(done->fd.valid());
  EXPECT_EQ(done->payload, thumb);
}

TEST(HelperProtocol, BrokenSilentOrClosedPeersAreFailures) {
  struct Case {
    std::string name, bytes;
    bool close;
  };
  const std::string frameOfWrongMagic(32, '\x01');
  std::string hugeLength =
      std::string("buht\x05\0\0\0", 8) + std::string(20, '\0') + std::string("\xff\xff\xff\x7f", 4);
  std::string unknownType = std::string("buht\x63\0\0\0", 8) + std::string(24, '\0');
  std::string cutPayload = std::string("buht\x05\0\0\0", 8) + std::string(20, '\0') +
                           std::string("\x10\0\0\0", 4) + "abc";
  const std::vector<Case> cases = {
      {"closed", "", true},
      {"half a frame, then closed", std::string(10, '\0'), true},
      {"wrong magic", frameOfWrongMagic, false},
      {"payload beyond the limit", hugeLength, false},
      {"unknown type", unknownType, false},
      {"payload cut short", cutPayload, true},
      {"silent", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (!c.bytes.empty()) {
      ASSERT_EQ(::write(p.a.get(), c.bytes.data(), c.bytes.size()),
                static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.close) p.a.reset();
    bool timedOut = false;
    auto got = helper::receiveFrame(
        p.b.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(200), &timedOut);
    EXPECT_FALSE(got);
    EXPECT_EQ(timedOut, c.name == "silent");
  }
  // Sending to a peer that has gone is a failure, not a signal that ends the process.
  Pair gone;
  gone.b.reset();
  EXPECT_FALSE(helper::sendFrame(gone.a.get(), {.type = helper::Type::Skip}));
}

}  // namespace
