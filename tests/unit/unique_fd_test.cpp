// The descriptor owner: each way of giving a descriptor up closes it exactly once.
#include "fs/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using tavu::fs::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(UniqueFd, EveryWayOutClosesOnce) {
  struct Case {
    std::string what;
    std::function<void(UniqueFd&)> act;
    bool stillOpen;  // right after the act, with the owner still alive
  };
  const std::vector<Case> cases = {
      {"destructor only", [](UniqueFd&) {}, true},
      {"reset", [](UniqueFd& f) { f.reset(); }, false},
      {"close", [](UniqueFd& f) { EXPECT_TRUE(f.close()); }, false},
      {"moved into another owner that ends", [](UniqueFd& f) { UniqueFd other(std::move(f)); },
       false},
      {"move-assigned away",
       [](UniqueFd& f) {
         UniqueFd other;
         other = std::move(f);
       },
       false},
  };
  for (const Case& c : cases) {
    int raw = openNull();
    ASSERT_GE(raw, 0);
    {
      UniqueFd fd(raw);
      c.act(fd);
      EXPECT_EQ(isOpen(raw), c.stillOpen) << c.what;
      EXPECT_EQ(fd.valid(), c.stillOpen) << c.what;
    }
    EXPECT_FALSE(isOpen(raw)) << c.what;
  }
}

TEST(UniqueFd, ReleaseHandsOverAndResetReplaces) {
  int a = openNull();
  int b = openNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fd(a);
    fd.reset(b);  // a closes, b is held
    EXPECT_FALSE(isOpen(a));
    EXPECT_EQ(fd.get(), b);
    EXPECT_EQ(fd.release(), b);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
  }
  EXPECT_TRUE(isOpen(b));  // released: the owner no longer closes it
  ::close(b);
}

TEST(UniqueFd, CloseReportsFailureAndEmptyOwnersAreHarmless) {
  UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty.close());
  empty.reset();

  int raw = openNull();
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::close(raw), 0);
  UniqueFd stale(raw);  // already closed behind the owner's back
  errno = 0;
  EXPECT_FALSE(stale.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
}
