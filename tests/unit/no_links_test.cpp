// Opening a resolved path so that a link anywhere on the way is refused, both with openat2 and
// with the walk of one element at a time that stands in where the kernel lacks it; reopening a
// descriptor; and the race the opens exist for: a directory swapped for a link meanwhile.
#include "fs/no_links.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "tavu_process.h"
#include "test_helpers.h"

namespace fs = std::filesystem;
using tavu::fs::openBelowNoLinks;
using tavu::fs::openNoLinks;
using tavu::fs::openParentNoLinks;
using tavu::fs::reopen;
using tavu::fs::UniqueFd;

namespace {

std::string readAllFrom(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs each case once with openat2 and once with the element walk.
class NoLinks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { tavu::fs::setOpenat2Missing(GetParam()); }
  void TearDown() override { tavu::fs::setOpenat2Missing(false); }
};

}  // namespace

TEST_P(NoLinks, RefusesEveryLinkOnTheWay) {
  tavutest::TempDir t;
  t.write("real/dir/f.txt", "content");
  fs::create_directory_symlink("real", t.file("dirlink"));
  fs::create_symlink("f.txt", t.file("real/dir/flink"));
  const std::string base = fs::canonical(t.path());
  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {base + "/real/dir/f.txt", O_RDONLY, 0},
      {base + "/real/dir/f.txt", O_PATH, 0},
      {base + "/real/dir", O_RDONLY | O_DIRECTORY, 0},
      {"/", O_PATH, 0},
      {base + "/dirlink/dir/f.txt", O_RDONLY, ELOOP},  // a link in the middle
      {base + "/real/dir/flink", O_RDONLY, ELOOP},     // a link at the end
      {base + "/real/dir/flink", O_PATH, ELOOP},       // O_PATH would open the link itself
      {base + "/dirlink", O_PATH | O_DIRECTORY, ELOOP},
      {base + "/real/missing", O_RDONLY, ENOENT},
      {base + "/real/../real/dir/f.txt", O_RDONLY, EINVAL},  // not clean
      {"real/dir/f.txt", O_RDONLY, EINVAL},                  // not absolute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    errno = 0;
    UniqueFd fd = openNoLinks(c.path, c.flags);
    EXPECT_EQ(fd.valid(), c.error == 0);
    if (c.error != 0) EXPECT_EQ(errno, c.error);
  }
  UniqueFd dir = openNoLinks(base + "/real", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(openBelowNoLinks(dir.get(), "dir/f.txt", O_RDONLY));
  errno = 0;
  EXPECT_FALSE(openBelowNoLinks(dir.get(), "dir/flink", O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_FALSE(openBelowNoLinks(dir.get(), "../real/dir/f.txt", O_RDONLY));
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(NoLinks, ReopensTheEntryHeld) {
  tavutest::TempDir t;
  t.write("a.txt", "first");
  const std::string base = fs::canonical(t.path());
  UniqueFd held = openNoLinks(base + "/a.txt", O_PATH);
  ASSERT_TRUE(held);
  // Renamed away and replaced by another file of that name: the descriptor still reads its own.
  fs::rename(base + "/a.txt", base + "/b.txt");
  t.write("a.txt", "second");
  UniqueFd readable = reopen(held.get(), O_RDONLY, base + "/a.txt");
  ASSERT_TRUE(readable);
  EXPECT_EQ(readAllFrom(readable.get()), "first");

  tavu::fs::ParentAndName p = openParentNoLinks(base + "/b.txt");
  ASSERT_TRUE(p.dir);
  EXPECT_EQ(p.name, "b.txt");
  struct stat st {};
  EXPECT_EQ(::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
}

// A directory traded for a link into another folder while opens run: each open reaches the
// directory's own file or fails, never the other folder's.
TEST_P(NoLinks, SwappedInLinkIsRefusedNotFollowed) {
  tavutest::TempDir t;
  t.write("pub/dir/f.txt", "public");
  t.write("secret/f.txt", "secret");
  fs::create_directory_symlink("../secret", t.file("pub/swap"));
  const std::string base = fs::canonical(t.path());
  const std::string dir = base + "/pub/dir", swap = base + "/pub/swap";
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system cannot exchange two names";
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load())
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int opened = 0, refused = 0, leaked = 0;
  for (int i = 0; i < 20000; ++i) {
    UniqueFd fd = openNoLinks(dir + "/f.txt", O_RDONLY);
    if (!fd) {
      ++refused;
      continue;
    }
    ++opened;
    if (readAllFrom(fd.get()) != "public") ++leaked;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(opened, 0);
  EXPECT_GT(opened + refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Opens, NoLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });
