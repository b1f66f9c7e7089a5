// Access rules that a link, a rename or a temporary name could get around, against the running
// binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

const std::string kNoPrivilege = R"({"error":"has no privilege"})";

HttpReply form(unsigned port, const std::string& method, const std::string& target,
               const std::string& body, const std::string& cookie = {}) {
  std::vector<std::string> headers = {kFormType};
  if (!cookie.empty()) headers.push_back(cookie);
  return request(port, method, target, headers, body);
}

bool exists(const std::string& path) {
  return fs::symlink_status(path).type() != fs::file_type::not_found;
}

}  // namespace

// A link from one shared entry into another is judged by the entry it leads to, on every
// route; a link that leads out of the shares stays followed.
TEST(SecurityLinks, JudgedByTheEntryTheyLeadTo) {
  TempDir root;
  std::string share = root.mkdir("share");
  root.write("share/pub1/a.txt", "a");
  root.write("share/secret/s.txt", "s");
  root.write("outside/o.txt", "o");
  fs::create_directory_symlink("../secret", share + "/pub1/tosecret");
  fs::create_directory_symlink("secret", share + "/toplink");
  fs::create_symlink("../secret/s.txt", share + "/pub1/s-link.txt");
  fs::create_directory_symlink(root.file("outside"), share + "/pub1/out");
  fs::create_directory_symlink(root.file("outside"), share + "/secret/out2");
  // The guest may do everything but touch secret.
  TavuServer s({"--path=" + share, "--rule=::rwd:secret:"});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto before = tree(root.path());

  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::vector<Case> refused = {
      {"GET", "/tavu/shared/pub1/tosecret/s.txt", "", 403},
      {"GET", "/tavu/shared/pub1/s-link.txt", "", 403},
      {"GET", "/tavu/shared/toplink/s.txt", "", 403},
      {"GET", "/tavu/shared/pub1/tosecret/", "", 403},
      {"GET", "/tavu/shared/pub1/tosecret/out2/o.txt", "", 403},   // out of secret, via secret
      {"GET", "/tavu/shared/share/pub1/tosecret/s.txt", "", 403},  // the base-name spelling
      {"GET", "/tavu/downloaddir/pub1/tosecret.zip", "", 403},
      {"GET", "/tavu/exist?file=pub1/tosecret/s.txt", "", 403},
      {"GET", "/tavu/preview?file=pub1/tosecret/s.png", "", 403},
      {"POST", "/tavu/upload?folder=pub1%2Ftosecret", "", 403},
      {"POST", "/tavu/newdir", "filepath=pub1%252Ftosecret%252Fnew", 403},
      {"POST", "/tavu/newtext", "filepath=pub1%252Ftosecret%252Fn.txt", 403},
      {"POST", "/tavu/updatetext", "filepath=pub1%252Fs-link.txt&content=x", 403},
      {"POST", "/tavu/rename", "old=pub1%252Ftosecret%252Fs.txt&new=t.txt", 403},
      {"DELETE", "/tavu/rmfiles?filepath=pub1%252Ftosecret%252Fs.txt", "", 403},
      {"DELETE", "/tavu/rmfiles?filepath=toplink%252Fs.txt", "", 403},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpReply r = form(s.port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, kNoPrivilege);
  }
  EXPECT_EQ(tree(root.path()), before);

  // What secret holds is not listed through the link either, and the links into it are left
  // out of the listing of pub1 as secret itself is left out of the root's.
  HttpReply l = getWithCookie(s.port(), "/tavu/files?filepath=%2Fpub1%2Ftosecret");
  EXPECT_EQ(l.status, 200);
  EXPECT_EQ(l.body.find("s.txt"), std::string::npos) << l.body;
  l = getWithCookie(s.port(), "/tavu/files?filepath=%2Fpub1%2Ftosecret%2Fout2");
  EXPECT_EQ(l.body.find("o.txt"), std::string::npos) << l.body;
  l = getWithCookie(s.port(), "/tavu/files?filepath=%2Fpub1");
  EXPECT_EQ(l.status, 200);
  EXPECT_NE(l.body.find("\"a.txt\""), std::string::npos) << l.body;
  EXPECT_NE(l.body.find("\"out\""), std::string::npos) << l.body;
  EXPECT_EQ(l.body.find("tosecret"), std::string::npos) << l.body;
  EXPECT_EQ(l.body.find("s-link.txt"), std::string::npos) << l.body;
  l = getWithCookie(s.port(), "/tavu/files?filepath=%2F");
  EXPECT_EQ(l.body.find("toplink"), std::string::npos) << l.body;
  // Nor found by the search, which never walks links anyway.
  l = getWithCookie(s.port(), "/tavu/search?str=");
  EXPECT_EQ(l.status, 200);
  for (const std::string hidden : {"toplink", "tosecret", "s-link.txt", "s.txt", "secret"})
    EXPECT_EQ(l.body.find("\"" + hidden + "\""), std::string::npos) << hidden << " " << l.body;
  EXPECT_NE(l.body.find("\"out\""), std::string::npos) << l.body;
  EXPECT_NE(l.body.find("\"a.txt\""), std::string::npos) << l.body;

  // Inside pub1 and out of the shares, everything works as before.
  HttpReply r = getWithCookie(s.port(), "/tavu/shared/pub1/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a");
  r = getWithCookie(s.port(), "/tavu/shared/pub1/out/o.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "o");
  r = getWithCookie(s.port(), "/tavu/files?filepath=%2Fpub1%2Fout");
  EXPECT_NE(r.body.find("\"o.txt\""), std::string::npos) << r.body;
  // Removing a link acts on pub1 only: the link goes, secret stays.
  r = form(s.port(), "DELETE", "/tavu/rmfiles?filepath=pub1%252Ftosecret", "");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(exists(share + "/pub1/tosecret"));
  EXPECT_EQ(readFile(share + "/secret/s.txt"), "s");
}

TEST(SecurityLinks, BetweenSeveralSharedDirectories) {
  TempDir root;
  std::string pub = root.mkdir("pub");
  std::string secret = root.mkdir("secret");
  root.write("secret/s.txt", "s");
  root.write("pub/p.txt", "p");
  fs::create_directory_symlink("../secret", pub + "/tosecret");
  TavuServer s({"--path=" + pub + "|" + secret, "--rule=::rwd:secret:"});
  ASSERT_TRUE(s.ready()) << s.err();

  HttpReply r = getWithCookie(s.port(), "/tavu/shared/pub/tosecret/s.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kNoPrivilege);
  r = form(s.port(), "POST", "/tavu/newdir", "filepath=%252Fpub%252Ftosecret%252Fx");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(exists(secret + "/x"));
  r = getWithCookie(s.port(), "/tavu/shared/pub/p.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "p");
}

// A rename that moves a top-level entry out of its rule needs the write right under the new
// name and the delete right under the old one; a rename inside one entry needs what it did.
TEST(SecurityRename, AcrossTopPaths) {
  TempDir root;
  std::string share = root.mkdir("share");
  root.write("share/keep1/f.txt", "f");
  root.write("share/loose/g.txt", "g");
  TavuServer s({"--path=" + share,
                "--rule=::|carol:pw3:rwd:keep*:rw|cora:pw4:r:keep*:rw|dave:pw5:rwd|"
                "erin:pw6:rwd:lock*:r"});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string carol = loginCookie(s.port(), "carol", "pw3");
  const std::string cora = loginCookie(s.port(), "cora", "pw4");
  const std::string dave = loginCookie(s.port(), "dave", "pw5");
  const std::string erin = loginCookie(s.port(), "erin", "pw6");
  ASSERT_FALSE(carol.empty() || cora.empty() || dave.empty() || erin.empty());

  struct Case {
    std::string who, cookie, body;
    int status;
    std::string gone, made;  // relative to the share, after the request
  };
  const std::vector<Case> cases = {
      // keep* protects keep1 from deletion: it may not leave the rule by a rename
      {"carol", carol, "old=%252Fkeep1&new=trash", 403, "", ""},
      {"carol", carol, "old=share%252Fkeep1&new=trash", 403, "", ""},  // base-name spelling
      {"carol", carol, "old=keep1&new=keep2", 403, "", ""},            // another top path
      // no write right on the root, where the new name would be
      {"cora", cora, "old=%252Fkeep1&new=trash", 403, "", ""},
      // into a name where erin may only read
      {"erin", erin, "old=%252Floose&new=locked", 403, "", ""},
      // inside one top path, as before
      {"carol", carol, "old=%252Fkeep1%252Ff.txt&new=h.txt", 201, "keep1/f.txt", "keep1/h.txt"},
      {"cora", cora, "old=%252Fkeep1%252Fh.txt&new=i.txt", 201, "keep1/h.txt", "keep1/i.txt"},
      // delete right where it leaves, write right where it arrives
      {"dave", dave, "old=%252Fkeep1&new=trash", 201, "keep1", "trash/i.txt"},
      {"carol", carol, "old=%252Floose&new=keep3", 201, "loose", "keep3/g.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.body);
    const auto before = tree(share);
    HttpReply r = form(s.port(), "POST", "/tavu/rename", c.body, c.cookie);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kNoPrivilege);
      EXPECT_EQ(tree(share), before);
    } else {
      EXPECT_FALSE(exists(share + "/" + c.gone));
      EXPECT_TRUE(exists(share + "/" + c.made));
    }
  }
}

// The server's own files in a share (an upload or a note edit in progress, properties kept
// beside a file) never show.
TEST(SecurityOwnNames, TemporaryNamesNeverShow) {
  TempDir share;
  share.write("a.txt", "a");
  share.write("sub/b.txt", "b");
  share.write(".tavu-upload-0123abcd.part", "half an upload");
  share.write("sub/.tavu-text-4567ef01.part", "half a note");
  share.write("sub/.tavu-put-89ab.part", "half a put");
  share.write("sub/.tavu-davprops-b.txt", "properties kept beside b.txt");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  const std::vector<std::string> targets = {
      "/tavu/files?filepath=%2F",  "/tavu/files?filepath=%2Fsub",
      "/tavu/search?str=",         "/tavu/search?str=part",
      "/tavu/search?str=.tavu-",   "/tavu/downloaddir/.zip",
      "/tavu/downloaddir/sub.zip", "/tavu/shared/",
      "/tavu/shared/sub/",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    HttpReply r = getWithCookie(s.port(), t);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(".tavu-"), std::string::npos) << r.body;
  }
  // The user's own files are still there.
  HttpReply r = getWithCookie(s.port(), "/tavu/files?filepath=%2Fsub");
  EXPECT_NE(r.body.find("\"b.txt\""), std::string::npos) << r.body;
  r = getWithCookie(s.port(), "/tavu/downloaddir/sub.zip");
  EXPECT_NE(r.body.find("b.txt"), std::string::npos);
  r = getWithCookie(s.port(), "/tavu/shared/sub/");
  EXPECT_NE(r.body.find("b.txt"), std::string::npos) << r.body;
}
