// Folder downloads past the limits of the plain zip format: an entry of 4 GiB or more (a
// sparse file, so the disk holds almost nothing) and more than 65,535 entries. Both need the
// zip64 records; the streaming walk checks each entry's local header, data and descriptor
// against the central directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tavu_process.h"
#include "test_helpers.h"
#include "zip_walk.h"

using namespace tavutest;

namespace {

// The CRC-32 of n zero bytes, by doubling rather than by reading them.
uLong crcOfZeros(uint64_t n) {
  uLong crc = crc32(0, nullptr, 0);
  uLong block = crc32(0, nullptr, 0);
  const unsigned char zero = 0;
  block = crc32(block, &zero, 1);
  uint64_t blockLen = 1;
  while (n > 0) {
    if (n & 1) crc = crc32_combine64(crc, block, z_off64_t(blockLen));
    block = crc32_combine64(block, block, z_off64_t(blockLen));
    blockLen *= 2;
    n >>= 1;
  }
  return crc;
}

std::string fetchTo(const TempDir& work, unsigned port, const std::string& target) {
  // Far longer than the usual limit: the server deflates gigabytes first.
  HttpReply r = parseReply(rawExchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      std::chrono::minutes(5)));
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  return work.write("got.zip", r.body);
}

}  // namespace

TEST(FolderZipLarge, EntryOverFourGibibytes) {
  TempDir share, tmp, work;
  const std::string head = "first bytes\n", tail = "last bytes\n";
  const uint64_t size = (4ull << 30) + 4096 + tail.size();
  std::string path = share.write("big/huge.bin", head);
  {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())),
              ssize_t(tail.size()));
    close(fd);
  }
  share.write("big/small.txt", "small\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(uint64_t(st.st_size), size);

  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  WalkOptions opt;
  opt.keepDataUpTo = 1024;
  ZipWalk walk = walkZip(fetchTo(work, s.port(), "/tavu/downloaddir/big.zip"), opt);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.entries.size(), 2u);
  const WalkedEntry& huge = walk.entries[0];
  EXPECT_EQ(huge.name, "huge.bin");
  EXPECT_EQ(huge.size, size);
  EXPECT_TRUE(huge.zip64Local);
  EXPECT_TRUE(huge.descriptor64);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
  crc = crc32_combine64(crc, crcOfZeros(size - head.size() - tail.size()),
                        z_off64_t(size - head.size() - tail.size()));
  crc = crc32_combine64(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), tail.size()),
                        z_off64_t(tail.size()));
  EXPECT_EQ(huge.crc, uint32_t(crc));
  EXPECT_EQ(walk.entries[1].name, "small.txt");
  EXPECT_EQ(walk.entries[1].data, "small\n");
  EXPECT_FALSE(walk.entries[1].zip64Local);
  EXPECT_TRUE(eventually([&] { return tree(tmp.path()).empty(); }));
}

// Under the sanitizers the server spends more than a minute on this many entries on a
// two-core machine, for the same archive; there it runs only in the slow mode.
TEST(FolderZipLarge, MoreEntriesThanThePlainEndRecordCounts) {
#if defined(__SANITIZE_ADDRESS__)
  const char* slow = std::getenv("TAVU_SLOW_TESTS");
  if (!slow || std::string(slow) != "1")
    GTEST_SKIP() << "sanitizer build: set TAVU_SLOW_TESTS=1 to run it";
#endif
  TempDir share, tmp, work;
  const int files = 65536 + 10;
  std::string dir = share.mkdir("many");
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%06d", i);
    int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    if (i % 1000 == 0) ASSERT_EQ(write(fd, name + 1, 7), 7);
    close(fd);
  }
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  ZipWalk walk = walkZip(fetchTo(work, s.port(), "/tavu/downloaddir/many.zip"));
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.zip64End);
  ASSERT_EQ(walk.entries.size(), size_t(files));
  EXPECT_EQ(walk.entries.front().name, "f000000");
  EXPECT_EQ(walk.entries.front().data, "f000000");
  EXPECT_EQ(walk.entries.back().name, "f065545");
  EXPECT_EQ(walk.entries[65000].data, "f065000");
  EXPECT_EQ(walk.entries[65001].data, "");
  EXPECT_TRUE(eventually([&] { return tree(tmp.path()).empty(); }));
}
