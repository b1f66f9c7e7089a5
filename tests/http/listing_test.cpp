// The directory listing: exact reply text, the virtual root, masks per entry, the folder-download
// flag and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

// Each test builds a tree of shared entries, starts a server on it and compares the listing reply
// with text put together from the expected entries. The expected rows go through reply(), the
// request through list(), and in most tests the two bodies must match byte for byte, so order,
// escaping, masks and flags are all checked at once. For that, the times of the tree are set after
// its last entry is written and before any request. The folder-download test compares no whole
// body: it cuts single entries out with entryText() and looks only at how they end.
std::string base(const std::string& path) { return fs::path(path).filename().string(); }

struct Entry {
  // A file name with a quote in it is therefore given here with the backslash that the JSON text
  // has before it.
  std::string name;  // as it appears in the reply (already escaped)
  bool dir;
  long size;
  // Either an icon path or, for pictures, a preview address whose file name is URL-encoded: "b
  // c.JPG" ends in %2Fb+c.JPG.
  std::string icon;
  // The rights of the user who asks, then those of the guest. An empty string means no right at
  // all.
  std::string mask, guestMask;
  bool hasSubDir = false;
};

// Rows are joined in the order given and never sorted, so a caller must list them in the order the
// server sends. With no rows the result is the head followed directly by the closing brackets,
// which is how an empty directory is expected to look.
std::string reply(int virtualRoot, const std::string& currentMask,
                  const std::vector<Entry>& entries) {
  std::string s = listingHead(virtualRoot, currentMask);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0) s += ",";
    s += entryJson(e.name, std::nullopt, e.dir, e.size, e.icon, e.mask, e.guestMask, e.hasSubDir);
  }
  return s + "]}";
}

// The query is appended as it stands: the caller brings the question mark and the
// percent-encoding. Without a cookie the request is the guest's.
HttpReply list(unsigned port, const std::string& query, const std::string& cookie = {}) {
  return getWithCookie(port, "/tavu/files" + query, cookie);
}

// The text of the entry named `name` in a reply, or empty.
std::string entryText(const std::string& body, const std::string& name) {
  // The closing quote belongs to the searched text, so that a name can't match a longer one that
  // merely starts with it. The name must be in its escaped form.
  size_t start = body.find("{\"name\":\"" + name + "\"");
  if (start == std::string::npos) return {};
  // The cut ends at the first closing brace, which holds only while an entry has no nested object
  // and no brace in its name.
  return body.substr(start, body.find('}', start) - start + 1);
}

TEST(Listing, OneSharedDirectory) {
  TempDir share;
  share.write(".hidden", "h");
  share.write("Zeta.txt", "zz");
  share.write("b c.JPG", "jpg");
  share.write("docs/a.txt", "aaaa");
  share.mkdir("empty");
  // The name holds two quotes, a tab and a backslash, each of which has to be escaped in the
  // reply.
  share.write("say \"hi\"\t\\.txt", "12345");
  share.write("\xC3\xA9.md", "");
  // Creating an entry changes the time of the directory around it, so this has to follow the last
  // write.
  setAllTimes(share.path());
  TavuServer s({"--path=" + share.path()}, kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();

  const std::string all = "RWD";
  // The rows stand in byte order: the dot comes before the capital Z, that before the small
  // letters, and the UTF-8 name comes last.
  const std::string root =
      reply(0, all,
            {
                {".hidden", false, 1, "asset/icons/unknown.png", all, all},
                {"Zeta.txt", false, 2, "asset/icons/txt.ico", all, all},
                {"b c.JPG", false, 3, "/tavu/preview?file=%2F" + base(share.path()) + "%2Fb+c.JPG",
                 all, all},
                {"docs", true, 0, "asset/icons/folder.ico", all, all},
                {"empty", true, 0, "asset/icons/folder.ico", all, all},
                {"say \\\"hi\\\"\\t\\\\.txt", false, 5, "asset/icons/txt.ico", all, all},
                {"\xC3\xA9.md", false, 0, "asset/icons/txt.ico", all, all},
            });
  const std::string docs = reply(0, all, {{"a.txt", false, 4, "asset/icons/txt.ico", all, all}});
  const std::string empty = reply(0, all, {});

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Doubled, leading and trailing slashes, a backslash and the shared directory's own name in
  // front all lead to the same listing. A file (even with a slash after it), an unknown name and a
  // climb above the root are refused with 400.
  const std::vector<Case> cases = {
      {"", 200, root},
      {"?filepath=", 200, root},
      {"?filepath=%2F", 200, root},
      {"?filepath=%2F%2F", 200, root},
      {"?filepath=%5C", 200, root},
      {"?filepath=%2F" + base(share.path()), 200, root},
      {"?filepath=docs", 200, docs},
      {"?filepath=docs%2F", 200, docs},
      {"?filepath=%2Fdocs%2F%2F", 200, docs},
      {"?filepath=%2F%2Fdocs", 200, docs},
      {"?filepath=docs%5C", 200, docs},
      {"?filepath=%2F" + base(share.path()) + "%2Fdocs", 200, docs},
      {"?filepath=empty", 200, empty},
      {"?filepath=docs%2Fa.txt", 400, kInvalid},
      {"?filepath=docs%2Fa.txt%2F", 400, kInvalid},
      {"?filepath=nope", 400, kInvalid},
      {"?filepath=..%2F..%2Fetc", 400, kInvalid},
  };
  for (const Case& c : cases) {
    HttpReply r = list(s.port(), c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.query;
  }
}

TEST(Listing, MasksPerEntryAndForTheGuest) {
  TempDir share;
  share.write("docs/a.txt", "a");
  share.write("pub/b.txt", "bb");
  share.write("secret/c.txt", "ccc");
  setAllTimes(share.path());
  // The guest reads the root, writes docs and sees nothing of secret; alice writes the root,
  // deletes in docs and sees nothing of pub.
  TavuServer s({"--path=" + share.path(), "--rule=::r:secret::docs:rw|alice:pw:rw:docs:rwd:pub:"},
               kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string alice = loginCookie(s.port(), "alice", "pw");
  ASSERT_FALSE(alice.empty());
  const std::string folder = "asset/icons/folder.ico";
  const std::string txt = "asset/icons/txt.ico";

  struct Case {
    std::string cookie, query, body;
  };
  // The guest's mask depends on the directory listed, not on the entry: alice sees docs at the
  // root with the guest at R, yet a.txt inside docs with the guest at RW. Entries the user has no
  // right on are missing from the root listing.
  const std::vector<Case> cases = {
      // At the root every entry has its own mask; guestMask is the guest's mask of the root.
      {"", "",
       reply(0, "R", {{"docs", true, 0, folder, "RW", "R"}, {"pub", true, 0, folder, "R", "R"}})},
      {alice, "?filepath=%2F",
       reply(0, "RW",
             {{"docs", true, 0, folder, "RWD", "R"}, {"secret", true, 0, folder, "RW", "R"}})},
      // Below the root all entries share the directory's top path.
      {"", "?filepath=docs", reply(0, "RW", {{"a.txt", false, 1, txt, "RW", "RW"}})},
      {alice, "?filepath=docs", reply(0, "RWD", {{"a.txt", false, 1, txt, "RWD", "RW"}})},
      {alice, "?filepath=secret", reply(0, "RW", {{"c.txt", false, 3, txt, "RW", ""}})},
      // No right on the top path: an empty listing, not an error.
      {"", "?filepath=secret", reply(0, "", {})},
      {"", "?filepath=secret%2F", reply(0, "", {})},
      {alice, "?filepath=pub", reply(0, "", {})},
  };
  for (const Case& c : cases) {
    HttpReply r = list(s.port(), c.query, c.cookie);
    EXPECT_EQ(r.status, 200) << c.cookie << c.query;
    EXPECT_EQ(r.body, c.body) << c.cookie << c.query;
  }
}

TEST(Listing, VirtualRootOverSeveralSharedDirectories) {
  TempDir tmp;
  const std::string alpha = tmp.mkdir("alpha");
  const std::string beta = tmp.mkdir("beta");
  const std::string gone = tmp.mkdir("gone");
  tmp.write("alpha/x.png", "xx");
  tmp.mkdir("alpha/sub");
  tmp.write("beta/y.txt", "yyy");
  setAllTimes(tmp.path());
  // The configuration file lies beside the shared directories, not in one of them, so it shows up
  // in no listing.
  const std::string config = tmp.write("leaf.ini", "folder.download = LEAF\n");
  TavuServer s({"--path=" + alpha + "|" + beta + "|" + gone, "--file=" + config}, kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();
  // A shared directory that vanishes while serving is simply left out.
  ASSERT_EQ(rmdir(gone.c_str()), 0);

  const std::string all = "RWD";
  const std::string folder = "asset/icons/folder.ico";
  // In leaf mode alpha is flagged because it holds the directory sub, while beta holds just a
  // file. The word is written in capitals here to show that case doesn't matter.
  const std::string virtualRoot = reply(1, all,
                                        {
                                            {"alpha", true, 0, folder, all, all, true},
                                            {"beta", true, 0, folder, all, all, false},
                                        });
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // With several shared directories the first part of the path picks one of them, and preview
  // addresses carry its name too. The removed directory is answered like a name that never
  // existed.
  const std::vector<Case> cases = {
      {"", 200, virtualRoot},
      {"?filepath=%2F", 200, virtualRoot},
      {"?filepath=%2F%2F", 200, virtualRoot},
      {"?filepath=%2Falpha", 200,
       reply(0, all,
             {
                 {"sub", true, 0, folder, all, all, false},
                 {"x.png", false, 2, "/tavu/preview?file=%2Falpha%2Fx.png", all, all, false},
             })},
      {"?filepath=alpha%2Fsub%2F", 200, reply(0, all, {})},
      {"?filepath=beta", 200,
       reply(0, all, {{"y.txt", false, 3, "asset/icons/txt.ico", all, all, false}})},
      {"?filepath=%2Fgone", 400, kInvalid},
      {"?filepath=%2Fnope", 400, kInvalid},
      {"?filepath=alpha%2Fx.png", 400, kInvalid},
  };
  for (const Case& c : cases) {
    HttpReply r = list(s.port(), c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// Here the rules name whole shared directories: the guest is shut out of beta and bob out of
// alpha, so each finds one entry at the virtual root.
TEST(Listing, VirtualRootMasks) {
  TempDir tmp;
  const std::string alpha = tmp.mkdir("alpha");
  const std::string beta = tmp.mkdir("beta");
  tmp.write("beta/y.txt", "y");
  setAllTimes(tmp.path());
  TavuServer s({"--path=" + alpha + "|" + beta, "--rule=::r:beta:|bob:pw:rw:alpha:"}, kListedZone);
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string bob = loginCookie(s.port(), "bob", "pw");
  ASSERT_FALSE(bob.empty());
  const std::string folder = "asset/icons/folder.ico";

  EXPECT_EQ(list(s.port(), "").body, reply(1, "R", {{"alpha", true, 0, folder, "R", "R"}}));
  // The guest shows as R on beta although beta is closed to the guest, since this is the mask of
  // the root; the listing of beta itself, below, has it empty.
  EXPECT_EQ(list(s.port(), "", bob).body, reply(1, "RW", {{"beta", true, 0, folder, "RW", "R"}}));
  EXPECT_EQ(list(s.port(), "?filepath=beta").body, reply(0, "", {}));
  EXPECT_EQ(list(s.port(), "?filepath=beta", bob).body,
            reply(0, "RW", {{"y.txt", false, 1, "asset/icons/txt.ico", "RW", ""}}));
}

TEST(Listing, FolderDownloadModes) {
  TempDir tmp;
  TempDir share;
  share.mkdir("withsub/inner");
  share.write("filesonly/f.txt", "f");
  share.mkdir("emptydir");
  share.mkdir("linkonly");
  // The target is resolved from the link's own directory, so it leads to withsub, which does have
  // a subdirectory. That makes linkonly tell a followed link from one that isn't.
  ASSERT_EQ(symlink("../withsub", share.file("linkonly/link").c_str()), 0);
  share.write("file.txt", "x");

  struct Case {
    std::string configLine;  // empty: no configuration file
    // The hasSubDir value expected for the entry of each name; the last one is for file.txt.
    bool withsub, filesonly, emptydir, linkonly, file;
  };
  // With "disable" the flag is true for every entry, even the plain file and the empty directory;
  // with "leaf" only withsub has it.
  const std::vector<Case> cases = {
      {"", false, false, false, false, false},
      {"folder.download = enable", false, false, false, false, false},
      {"folder.download =", false, false, false, false, false},
      // Any other word stops the start (the configuration-file errors of the command line).
      {"folder.download = disable", true, true, true, true, true},
      {"folder.download = DisAble", true, true, true, true, true},
      // A link to a directory is not a directory of its own.
      {"folder.download = leaf", true, false, false, false, false},
      {"folder.download = Leaf", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--path=" + share.path()};
    // One file name serves all rounds, as each server is gone before the next round writes its own
    // line.
    if (!c.configLine.empty()) args.push_back("--file=" + tmp.write("c.ini", c.configLine + "\n"));
    TavuServer s(args);
    ASSERT_TRUE(s.ready()) << s.err();
    const std::string body = list(s.port(), "").body;
    const std::vector<std::pair<std::string, bool>> expected = {
        {"withsub", c.withsub},   {"filesonly", c.filesonly}, {"emptydir", c.emptydir},
        {"linkonly", c.linkonly}, {"file.txt", c.file},
    };
    for (const auto& [name, flag] : expected) {
      const std::string text = entryText(body, name);
      ASSERT_FALSE(text.empty()) << name << " in " << body;
      // The flag is expected as the last field of the entry, so the times before it don't matter
      // and are left unset in this test.
      EXPECT_TRUE(text.ends_with(std::string("\"hasSubDir\":") + (flag ? "true}" : "false}")))
          << c.configLine << ": " << text;
    }
  }
}

}  // namespace
