/*
 * Checks how paths relate to the registered state directory and that directory reads hide it. The
 * fixture builds a temporary tree with two similarly named folders and a link to one of them.
 * Registration is process-wide, so each test starts with none set and teardown clears it.
 */
#include "fs/state_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/dir_reader.h"

namespace {

using tavu::fs::StateDirReach;

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tavu-statedir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(::mkdir((root + "/.tavu").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/.tavu2").c_str(), 0700), 0);
    // The target is relative, so it resolves against the folder that holds the link.
    ASSERT_EQ(::symlink(".tavu", (root + "/link").c_str()), 0);
  }
  void TearDown() override {
    // Cleared first, or the next test would start with this one's folder registered.
    tavu::fs::clearStateDir();
    ::unlink((root + "/link").c_str());
    ::rmdir((root + "/.tavu").c_str());
    ::rmdir((root + "/.tavu2").c_str());
    ::rmdir(root.c_str());
  }
  std::string root;
};

TEST_F(StateDirTest, ReachOfResolvedPaths) {
  EXPECT_EQ(tavu::fs::stateDirReachOf(root + "/.tavu"), StateDirReach::Apart);  // not set yet
  // Registered through a link, it is known by the path the link leads to.
  ASSERT_EQ(tavu::fs::setStateDir(root + "/link"), root + "/.tavu");
  struct Case {
    std::string path;
    StateDirReach reach;
  };
  const std::vector<Case> cases = {
      {root + "/.tavu", StateDirReach::Inside},
      {root + "/.tavu/", StateDirReach::Inside},
      {root + "/.tavu/token.key", StateDirReach::Inside},
      {root + "/.tavu/a/b", StateDirReach::Inside},
      {root, StateDirReach::Holds},
      {root + "/", StateDirReach::Holds},
      {"/tmp", StateDirReach::Holds},
      {"/", StateDirReach::Holds},
      {root + "/.tavu2", StateDirReach::Apart},
      {root + "/.tav", StateDirReach::Apart},
      {root + "/.tavu2/x", StateDirReach::Apart},
      {root + "x", StateDirReach::Apart},
      {"", StateDirReach::Apart},
  };
  // Whole path components count, not leading characters: .tavu2 and .tav are both apart from
  // .tavu.
  for (const Case& c : cases) EXPECT_EQ(tavu::fs::stateDirReachOf(c.path), c.reach) << c.path;
}

TEST_F(StateDirTest, DirectoryReadsLeaveTheFolderOut) {
  auto names = [&] {
    std::vector<std::string> out;
    // A failed read leaves the list empty, which the comparisons below then report.
    if (auto entries = tavu::fs::readDirectory(root, {.sorted = true}))
      for (auto& e : *entries) out.push_back(e.name);
    tavu::fs::DirReader reader(root);
    size_t one = 0;
    while (auto e = reader.next(true)) ++one;
    // Both ways of reading must agree on what is hidden, before and after registration.
    EXPECT_EQ(one, out.size());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{".tavu", ".tavu2", "link"}));
  ASSERT_TRUE(tavu::fs::setStateDir(root + "/.tavu"));
  EXPECT_EQ(names(), (std::vector<std::string>{".tavu2", "link"}));
}

}  // namespace
