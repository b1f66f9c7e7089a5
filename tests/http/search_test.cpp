// The search: matching without regard to case, the path forms, masks per top-level entry, the
// match limit and links that are reported but not followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

const std::string kHeadOne = listingHead(0, "R");
const std::string kHeadMany = listingHead(1, "R");

struct Entry {
  std::string name, path;
  bool dir;
  long size;
  std::string icon, mask, guestMask;
};

std::string entry(const Entry& e) {
  return entryJson(e.name, e.path, e.dir, e.size, e.icon, e.mask, e.guestMask, false);
}

std::vector<std::string> entries(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const Entry& e : es) out.push_back(entry(e));
  return out;
}

// The entries of a reply with the given head, in reply order; a reply that does not have the
// head and the tail gives one element holding the whole body, so that comparisons fail.
std::vector<std::string> split(const std::string& body, const std::string& head) {
  if (!body.starts_with(head) || !body.ends_with("]}")) return {"bad reply: " + body};
  std::string inner = body.substr(head.size(), body.size() - head.size() - 2);
  std::vector<std::string> out;
  if (inner.empty()) return out;
  size_t start = 0;
  for (size_t pos; (pos = inner.find("},{", start)) != std::string::npos; start = pos + 2)
    out.push_back(inner.substr(start, pos + 1 - start));
  out.push_back(inner.substr(start));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

HttpReply find(unsigned port, const std::string& query, const std::string& cookie = {}) {
  return getWithCookie(port, "/tavu/search" + query, cookie);
}

const std::string kFolder = "asset/icons/folder.ico";
const std::string kTxt = "asset/icons/txt.ico";

TEST(Search, OneSharedDirectory) {
  TempDir share;
  share.write("ALPHA/beta.txt", "b");
  share.write("docs/Alpha.txt", "aa");
  share.write("docs/other.txt", "o");
  share.write("docs/sub/alphabet.md", "abc");
  share.write("x-alpha.c", "xxxx");
  setAllTimes(share.path());
  TavuServer s({"--path=" + share.path()}, kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();

  const std::string all = "RWD";
  const Entry alphaDir = {"ALPHA", "/ALPHA", true, 0, kFolder, all, all};
  const std::vector<Entry> inDocs = {
      {"Alpha.txt", "/docs/Alpha.txt", false, 2, kTxt, all, all},
      {"alphabet.md", "/docs/sub/alphabet.md", false, 3, kTxt, all, all},
  };
  const Entry top = {"x-alpha.c", "/x-alpha.c", false, 4, kTxt, all, all};

  HttpReply first = find(s.port(), "?str=alpha");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type").value_or(""), "application/json");
  const std::vector<std::string> got = split(first.body, kHeadOne);
  // Top-level entries in name order, each one's own match before those in its tree; within a
  // directory the walk follows the file system's order.
  ASSERT_EQ(got.size(), 4u) << first.body;
  EXPECT_EQ(got[0], entry(alphaDir));
  EXPECT_EQ(sorted({got[1], got[2]}), sorted(entries(inDocs)));
  EXPECT_EQ(got[3], entry(top));

  for (const std::string& query : {"?str=ALPHA", "?str=aLpHa"})
    EXPECT_EQ(find(s.port(), query).body, first.body) << query;
  // Only names are compared, never the path.
  EXPECT_EQ(find(s.port(), "?str=docs%2Fsub").body, kHeadOne + "]}");
  EXPECT_EQ(find(s.port(), "?str=bet").body,
            kHeadOne + entry({"beta.txt", "/ALPHA/beta.txt", false, 1, kTxt, all, all}) + "," +
                entry(inDocs[1]) + "]}");

  // No text, or an empty one, matches everything.
  const std::vector<std::string> everything = sorted(entries({
      alphaDir,
      {"beta.txt", "/ALPHA/beta.txt", false, 1, kTxt, all, all},
      {"docs", "/docs", true, 0, kFolder, all, all},
      inDocs[0],
      {"other.txt", "/docs/other.txt", false, 1, kTxt, all, all},
      {"sub", "/docs/sub", true, 0, kFolder, all, all},
      inDocs[1],
      top,
  }));
  for (const std::string& query : {"", "?str="})
    EXPECT_EQ(sorted(split(find(s.port(), query).body, kHeadOne)), everything) << query;
}

TEST(Search, SeveralSharedDirectories) {
  TempDir tmp;
  const std::string docs = tmp.mkdir("alphadocs");
  const std::string music = tmp.mkdir("music");
  tmp.write("alphadocs/readme.txt", "r");
  tmp.write("alphadocs/sub/Alpha.txt", "aa");
  tmp.write("music/alpha.mp3", "mmm");
  setAllTimes(tmp.path());
  TavuServer s({"--path=" + docs + "|" + music}, kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string all = "RWD";

  const std::vector<std::string> got = split(find(s.port(), "?str=ALPHA").body, kHeadMany);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], entry({"alphadocs", "/alphadocs", true, 0, kFolder, all, all}));
  EXPECT_EQ(got[1], entry({"Alpha.txt", "/alphadocs/sub/Alpha.txt", false, 2, kTxt, all, all}));
  EXPECT_EQ(got[2],
            entry({"alpha.mp3", "/music/alpha.mp3", false, 3, "asset/icons/audio.png", all, all}));
  // A matching shared directory is reported once, by its own name.
  EXPECT_EQ(find(s.port(), "?str=music").body,
            kHeadMany + entry({"music", "/music", true, 0, kFolder, all, all}) + "]}");
}

TEST(Search, MasksPerTopLevelEntry) {
  TempDir share;
  share.write("docs/d.txt", "d");
  share.write("hidden/h.txt", "h");
  share.write("p.txt", "p");
  setAllTimes(share.path());
  // The guest reads the root, writes docs and sees nothing of hidden; alice may do anything
  // at the root but only read docs.
  TavuServer s({"--path=" + share.path(), "--rule=::r:docs:rw:hidden:|alice:pw:rwd:docs:r"},
               kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string alice = loginCookie(s.port(), "alice", "pw");
  ASSERT_FALSE(alice.empty());

  // The guest: hidden contributes nothing, not even its own name.
  EXPECT_EQ(sorted(split(find(s.port(), "?str=").body, kHeadOne)),
            sorted(entries({
                {"docs", "/docs", true, 0, kFolder, "RW", "RW"},
                {"d.txt", "/docs/d.txt", false, 1, kTxt, "RW", "RW"},
                {"p.txt", "/p.txt", false, 1, kTxt, "R", "R"},
            })));
  // currentMask stays "R" for an account that may delete.
  EXPECT_EQ(sorted(split(find(s.port(), "?str=", alice).body, kHeadOne)),
            sorted(entries({
                {"docs", "/docs", true, 0, kFolder, "R", "RW"},
                {"d.txt", "/docs/d.txt", false, 1, kTxt, "R", "RW"},
                {"hidden", "/hidden", true, 0, kFolder, "RWD", ""},
                {"h.txt", "/hidden/h.txt", false, 1, kTxt, "RWD", ""},
                {"p.txt", "/p.txt", false, 1, kTxt, "RWD", "R"},
            })));

  TempDir tmp;
  const std::string a = tmp.mkdir("a");
  const std::string b = tmp.mkdir("b");
  tmp.write("a/x.txt", "x");
  tmp.write("b/x.txt", "x");
  setAllTimes(tmp.path());
  TavuServer many({"--path=" + a + "|" + b, "--rule=::r:b:"}, kListedZone);
  ASSERT_TRUE(many.ready()) << many.err();
  EXPECT_EQ(find(many.port(), "?str=x").body,
            kHeadMany + entry({"x.txt", "/a/x.txt", false, 1, kTxt, "R", "R"}) + "]}");
}

TEST(Search, HasSubDirIsAlwaysFalse) {
  TempDir tmp;
  TempDir share;
  share.write("dir/sub/f.txt", "f");
  const std::string config = tmp.write("c.ini", "folder.download = disable\n");
  TavuServer s({"--path=" + share.path(), "--file=" + config});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string body = find(s.port(), "").body;
  EXPECT_EQ(split(body, kHeadOne).size(), 3u) << body;
  EXPECT_EQ(body.find("\"hasSubDir\":true"), std::string::npos) << body;
}

TEST(Search, MoreThanOneHundredMatchesAreRefused) {
  TempDir share;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/file-%03d", i);
    share.write(name, "");
  }
  share.write("other/nothing.txt", "");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  HttpReply r = find(s.port(), "?str=FILE-");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(split(r.body, kHeadOne).size(), 100u);

  // The count runs over all top-level trees.
  share.write("file-top", "");
  r = find(s.port(), "?str=file-");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"forbidden"})");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
}

TEST(Search, LinksAreReportedButNotFollowed) {
  TempDir outside;
  outside.write("alpha-inside.txt", "i");
  TempDir share;
  share.write("docs/readme.txt", "r");
  ASSERT_EQ(symlink(outside.path().c_str(), share.file("docs/alpha-link").c_str()), 0);
  // A link that points at its own directory would loop if it were followed.
  ASSERT_EQ(symlink(".", share.file("docs/alpha-loop").c_str()), 0);
  setAllTimes(share.path());
  setAllTimes(outside.path());
  TavuServer s({"--path=" + share.path()}, kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();

  // The reported information is that of the target: a directory.
  EXPECT_EQ(sorted(split(find(s.port(), "?str=alpha").body, kHeadOne)),
            sorted(entries({
                {"alpha-link", "/docs/alpha-link", true, 0, kFolder, "RWD", "RWD"},
                {"alpha-loop", "/docs/alpha-loop", true, 0, kFolder, "RWD", "RWD"},
            })));
}

TEST(Search, SharedDirectoriesThatVanished) {
  TempDir tmp;
  const std::string solo = tmp.mkdir("solo");
  const std::string alpha = tmp.mkdir("alpha");
  const std::string beta = tmp.mkdir("beta");
  tmp.write("alpha/x.txt", "x");
  setAllTimes(tmp.path());
  TavuServer one({"--path=" + solo}, kListedZone);
  TavuServer many({"--path=" + alpha + "|" + beta}, kListedZone);
  ASSERT_TRUE(one.ready()) << one.err();
  ASSERT_TRUE(many.ready()) << many.err();
  ASSERT_EQ(rmdir(solo.c_str()), 0);
  ASSERT_EQ(rmdir(beta.c_str()), 0);

  struct Case {
    const TavuServer& server;
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The one shared directory cannot be read.
      {one, "?str=x", 500, kInternal},
      // A vanished shared directory whose name does not match is simply not walked...
      {many, "?str=x", 200,
       kHeadMany + entry({"x.txt", "/alpha/x.txt", false, 1, kTxt, "RWD", "RWD"}) + "]}"},
      // ...but one whose name matches cannot be reported.
      {many, "?str=bet", 500, kInternal},
  };
  for (const Case& c : cases) {
    HttpReply r = find(c.server.port(), c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.query;
  }
}

}  // namespace
