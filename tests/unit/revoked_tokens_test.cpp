#include "access/revoked_tokens.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

namespace tavu {
namespace {

constexpr int64_t kNow = 1700000000;

std::string signature(char c) { return std::string(32, c); }

// The list outlives the process through its file: what a restart reads back is what was
// saved, less what has expired; the file holds no signature and never half a list.
TEST(RevokedTokens, SavedListIsReadBackWithoutExpiredEntries) {
  tavutest::TempDir dir;
  const std::string path = dir.file("revoked-tokens");
  {
    RevokedTokens list;
    ASSERT_FALSE(list.load(path, kNow));
    EXPECT_FALSE(list.save(kNow)) << "nothing to write is no failure";
    EXPECT_EQ(tavutest::tree(dir.path()), std::vector<std::string>{}) << "no change, no file";
    list.add(signature('a'), kNow + 100, kNow);
    list.add(signature('b'), kNow + 10, kNow);
    ASSERT_FALSE(list.save(kNow));
  }
  const std::string text = tavutest::readFile(path);
  EXPECT_EQ(text.find(signature('a')), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tavutest::tree(dir.path()), std::vector<std::string>{"revoked-tokens"});

  struct Case {
    std::string what;
    int64_t now;
    bool a, b;
  } cases[] = {
      {"both still valid", kNow + 5, true, true},
      {"b past its last second", kNow + 11, true, false},
      {"both expired", kNow + 101, false, false},
  };
  for (const Case& c : cases) {
    RevokedTokens list;
    ASSERT_FALSE(list.load(path, c.now)) << c.what;
    EXPECT_EQ(list.contains(signature('a')), c.a) << c.what;
    EXPECT_EQ(list.contains(signature('b')), c.b) << c.what;
    EXPECT_FALSE(list.contains(signature('c'))) << c.what;
  }

  // A start after b's end drops it from the file as well.
  {
    RevokedTokens list;
    ASSERT_FALSE(list.load(path, kNow + 11));
    ASSERT_FALSE(list.save(kNow + 11));
  }
  const std::string pruned = tavutest::readFile(path);
  EXPECT_EQ(std::count(pruned.begin(), pruned.end(), '\n'), 1) << pruned;
}

TEST(RevokedTokens, DamagedLinesAreSkipped) {
  tavutest::TempDir dir;
  const std::string path = dir.file("revoked-tokens");
  {
    RevokedTokens list;
    ASSERT_FALSE(list.load(path, kNow));
    list.add(signature('a'), kNow + 100, kNow);
    ASSERT_FALSE(list.save(kNow));
  }
  std::string good = tavutest::readFile(path);
  // Garbage before, and a last line cut short (a write that never finished).
  dir.write("revoked-tokens",
            "not an entry\n" + std::string(64, 'g') + " 1\n" + good + good.substr(0, 40));
  RevokedTokens list;
  ASSERT_FALSE(list.load(path, kNow));
  EXPECT_TRUE(list.contains(signature('a')));
  EXPECT_EQ(list.size(), 1u);

  // A list that cannot be read is a failure, not an empty list.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  if (::geteuid() != 0) {
    RevokedTokens unreadable;
    EXPECT_TRUE(unreadable.load(path, kNow).has_value());
  }
}

}  // namespace
}  // namespace tavu
