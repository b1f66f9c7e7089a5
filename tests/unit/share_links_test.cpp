/*
 * Drives the share-link store through create, save, load, find and revoke, passing the time into
 * each of them so that expiry is tested without waiting. One test saves links from a first store,
 * damages the file and loads it into a second store, so whatever the second one finds came from
 * disk. The other stays in memory and checks that links differ and that the creator's name decides
 * who lists or ends them.
 */
#include "access/share_links.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "access/password_check.h"
#include "tavu_process.h"
#include "test_helpers.h"

namespace tavu {
namespace {

constexpr int64_t kNow = 1700000000000;

// What a restart reads back is what was saved, less what expired; a broken line costs that
// line only, and the file keeps no password.
TEST(ShareLinks, SavedLinksAreReadBackWithoutExpiredOnes) {
  tavutest::TempDir dir;
  const std::string path = dir.file("shares");
  std::string lasting, brief, withPassword;
  {
    ShareLinks links;
    // No file exists yet, and that must count as an empty store, not an error. save takes no path,
    // so load has to run first to name the file.
    ASSERT_FALSE(links.load(path, kNow));
    EXPECT_FALSE(links.save(kNow));
    EXPECT_EQ(tavutest::tree(dir.path()), std::vector<std::string>{}) << "no change, no file";
    lasting = links.create("anna", "/docs/a b.txt", "", kNow + 100000, kNow)->token;
    brief = links.create("anna", "docs", "", kNow + 10, kNow)->token;
    // The newline in the path would split a record kept one per line unless it is escaped on
    // saving.
    withPassword = links.create("b\xc3\xa9n", "x\ny", "open sesame", kNow + 100000, kNow)->token;
    ASSERT_FALSE(links.save(kNow));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tavutest::readFile(path).find("sesame"), std::string::npos);
  { std::ofstream(path, std::ios::app) << "not a link\n" << lasting << " broken"; }

  ShareLinks links;
  ASSERT_FALSE(links.load(path, kNow + 20));
  // The damaged line appended above starts with this same token, so it must not displace the good
  // record.
  std::optional<ShareLink> a = links.find(lasting, kNow + 20);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->creator, "anna");
  EXPECT_EQ(a->path, "/docs/a b.txt");
  EXPECT_FALSE(a->hasPassword());
  EXPECT_FALSE(links.find(brief, kNow + 20)) << "expired before the restart";
  std::optional<ShareLink> p = links.find(withPassword, kNow + 20);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->creator, "b\xc3\xa9n");
  EXPECT_EQ(p->path, "x\ny");
  EXPECT_TRUE(sameDigest(saltedDigest(p->salt, "open sesame"), p->passwordDigest));
  EXPECT_FALSE(sameDigest(saltedDigest(p->salt, "open sesam"), p->passwordDigest));
  // What was dropped leaves the file with the next save.
  ASSERT_FALSE(links.save(kNow + 20));
  const std::string text = tavutest::readFile(path);
  EXPECT_EQ(text.find("broken"), std::string::npos);
  EXPECT_EQ(text.find(brief), std::string::npos);
  EXPECT_NE(text.find(lasting + " "), std::string::npos);
  // The end is exclusive: a link made to last until kNow + 100000 is already gone at that very
  // time.
  EXPECT_FALSE(links.find(lasting, kNow + 100000)) << "expires at its time";
}

TEST(ShareLinks, TokensAreRandomAndOnlyTheCreatorEndsALink) {
  ShareLinks links;
  std::optional<ShareLink> a = links.create("anna", "docs", "", kNow + 1000, kNow);
  std::optional<ShareLink> b = links.create("anna", "docs", "", kNow + 1000, kNow);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isShareTokenText(a->token));
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->unlock, b->unlock);
  EXPECT_FALSE(links.revoke(a->token, "ben", kNow));
  EXPECT_TRUE(links.find(a->token, kNow));
  EXPECT_EQ(links.ownedBy("anna", kNow).size(), 2u);
  EXPECT_TRUE(links.ownedBy("ben", kNow).empty());
  EXPECT_TRUE(links.revoke(a->token, "anna", kNow));
  EXPECT_FALSE(links.find(a->token, kNow));
  EXPECT_FALSE(links.revoke(a->token, "anna", kNow));
  for (const std::string& bad :
       std::vector<std::string>{"", "short", std::string(22, '*'), a->token + "A"})
    EXPECT_FALSE(isShareTokenText(bad)) << bad;
}

}  // namespace
}  // namespace tavu
