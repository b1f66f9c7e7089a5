#include "fs/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "tavu_process.h"

namespace tavu::fs {
namespace {

using tavutest::readFile;
using tavutest::TempDir;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

constexpr size_t P = kFileWritePiece;

// Spans that end inside a piece, fill the held start exactly, pass several pieces at once or
// are empty: the file holds every byte in order, whatever the spans.
TEST(PieceWriter, FileHoldsTheSpansInOrder) {
  const std::vector<std::vector<size_t>> cases = {
      {},
      {0},
      {1},
      {P},
      {P - 1, 1},
      {P - 1, 2},
      {1, P - 1, P},
      {P + 1, P - 1},
      {3 * P + 5, 0, 7, P - 12, 4 * P, 1},
      {4096, 4 * P - 4096 - 17, 4096, 17},
      {100, 200, 300, P, 0, 2 * P + 100},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    const std::string path = dir.file("f");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string want;
    PieceWriter w;
    w.start(fd);
    unsigned seed = 1;
    for (size_t n : cases[i]) {
      std::string span = randomBytes(n, seed++);
      ASSERT_EQ(w.write(span), 0);
      want += span;
    }
    ASSERT_EQ(w.finish(), 0);
    ::close(fd);
    EXPECT_TRUE(readFile(path) == want) << readFile(path).size() << " bytes, want " << want.size();
  }
}

// A writer started again holds nothing of its earlier file.
TEST(PieceWriter, StartForgetsWhatWasHeld) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  int fa = ::open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  int fb = ::open(b.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  PieceWriter w;
  w.start(fa);
  ASSERT_EQ(w.write("left behind"), 0);
  w.start(fb);
  ASSERT_EQ(w.write("second"), 0);
  ASSERT_EQ(w.finish(), 0);
  ::close(fa);
  ::close(fb);
  EXPECT_EQ(readFile(a), "");
  EXPECT_EQ(readFile(b), "second");
}

// A descriptor that takes no writes fails the write of a whole piece at once, and bytes only
// held at the latest when the file is finished.
TEST(PieceWriter, FailureIsReported) {
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  {
    PieceWriter w;
    w.start(readOnly);
    EXPECT_EQ(w.write(std::string(P + 3, 'x')), EBADF);
  }
  {
    PieceWriter w;
    w.start(readOnly);
    EXPECT_EQ(w.write("small"), 0);
    EXPECT_EQ(w.finish(), EBADF);
  }
  {
    PieceWriter w;
    w.start(readOnly);
    EXPECT_EQ(w.write(std::string(P - 1, 'x')), 0);
    EXPECT_EQ(w.write("yz"), EBADF);
  }
  ::close(readOnly);
}

}  // namespace
}  // namespace tavu::fs
