// Attacks on what WebDAV keeps beside the files: locks (their size, their number, whose
// tokens count), the server's own names and stored properties, and other names of the
// server's own state files inside a share.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

std::string basic(const std::string& user, const std::string& pwd) {
  const std::string in = user + ":" + pwd;
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out;
}

std::string lockBody(const std::string& scope, const std::string& owner = {}) {
  return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + scope +
         "/></D:lockscope><D:locktype><D:write/></D:locktype>" + owner + "</D:lockinfo>";
}

std::string tokenOf(const HttpReply& r) {
  std::string t = r.header("lock-token").value_or("");
  return t.size() > 2 ? t.substr(1, t.size() - 2) : t;
}

std::string dest(unsigned port, const std::string& path) {
  return "Destination: http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

// An owner element is kept and repeated in every lock discovery, and every lock costs memory
// and time: both are bounded.
TEST(SecurityDavLocks, OwnersAndCountsAreBounded) {
  TempDir share;
  share.write("f.txt", "f");
  share.write("g.txt", "g");
  for (int i = 0; i < 1000; ++i) share.write("many/" + std::to_string(i), "");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  auto owner = [](size_t n) { return "<D:owner>" + std::string(n, 'o') + "</D:owner>"; };
  auto r =
      request(s.port(), "LOCK", "/webdav/f.txt", {"Depth: 0"}, lockBody("shared", owner(5000)));
  EXPECT_EQ(r.status, 400);
  r = request(s.port(), "LOCK", "/webdav/f.txt", {"Depth: 0"}, lockBody("shared", owner(4000)));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string(4000, 'o')), std::string::npos);

  // Shared locks of one resource, up to its limit.
  int granted = 0;
  for (int i = 0; i < 40; ++i) {
    r = request(s.port(), "LOCK", "/webdav/g.txt", {"Depth: 0"}, lockBody("shared"));
    if (r.status != 200) break;
    ++granted;
  }
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(granted, 32);

  // Locks of one principal (the guest holds 33 so far), up to its limit.
  int more = 0;
  std::string firstToken;
  for (int i = 0; i < 1000; ++i) {
    r = request(s.port(), "LOCK", "/webdav/many/" + std::to_string(i), {"Depth: 0"},
                lockBody("exclusive"));
    if (r.status != 200) break;
    if (i == 0) firstToken = tokenOf(r);
    ++more;
  }
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("retry-after").value_or(""), "60");
  EXPECT_EQ(more, 1000 - 33);
  EXPECT_EQ(request(s.port(), "LOCK", "/webdav/f.txt", {"Depth: 0"}, lockBody("shared")).status,
            503);
  // Each lock given back makes room for one.
  EXPECT_EQ(
      request(s.port(), "UNLOCK", "/webdav/many/0", {"Lock-Token: <" + firstToken + ">"}).status,
      204);
  EXPECT_EQ(request(s.port(), "LOCK", "/webdav/f.txt", {"Depth: 0"}, lockBody("shared")).status,
            200);
}

// A token counts only for the account that took the lock; an account that may delete there
// may break it.
TEST(SecurityDavLocks, TokensAreTheirTakers) {
  TempDir share;
  share.write("b.txt", "bob's");
  TavuServer s({"--path=" + share.path(), "--rule=::r|bob:pb:rw|alice:pa:rw|dora:pd:rwd"});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string bob = basic("bob", "pb"), alice = basic("alice", "pa"),
                    dora = basic("dora", "pd"), guest = basic("", "");
  auto lock = request(s.port(), "LOCK", "/webdav/b.txt", {bob, "Depth: 0"}, lockBody("exclusive"));
  ASSERT_EQ(lock.status, 200);
  const std::string token = tokenOf(lock);
  const std::string ifHeader = "If: (<" + token + ">)";

  struct Case {
    std::string who, method, auth;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"alice overwrites with bob's token", "PUT", alice, {ifHeader}, "alice's", 423},
      {"alice refreshes bob's lock", "LOCK", alice, {ifHeader}, "", 412},
      {"alice sets a property with bob's token",
       "PROPPATCH",
       alice,
       {ifHeader},
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x></D:prop>"
       "</D:set></D:propertyupdate>",
       423},
      {"alice unlocks", "UNLOCK", alice, {"Lock-Token: <" + token + ">"}, "", 403},
      {"the read-only guest unlocks", "UNLOCK", guest, {"Lock-Token: <" + token + ">"}, "", 403},
      {"bob refreshes", "LOCK", bob, {ifHeader}, "", 200},
      {"bob writes", "PUT", bob, {ifHeader}, "bob's again", 204},
      {"dora, who may delete, breaks it", "UNLOCK", dora, {"Lock-Token: <" + token + ">"}, "", 204},
      {"alice writes once it is gone", "PUT", alice, {}, "alice's", 204},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<std::string> headers = c.headers;
    headers.push_back(c.auth);
    EXPECT_EQ(request(s.port(), c.method, "/webdav/b.txt", headers, c.body).status, c.status);
  }
  EXPECT_EQ(readFile(share.file("b.txt")), "alice's");

  // The taker unlocks his own lock.
  lock = request(s.port(), "LOCK", "/webdav/b.txt", {bob, "Depth: 0"}, lockBody("exclusive"));
  ASSERT_EQ(lock.status, 200);
  EXPECT_EQ(
      request(s.port(), "UNLOCK", "/webdav/b.txt", {bob, "Lock-Token: <" + tokenOf(lock) + ">"})
          .status,
      204);
}

// The names the server gives its own files are refused as names of new entries, through
// WebDAV and the API alike, and the existing ones are not there for WebDAV.
TEST(SecurityDavOwnNames, ServerNamesAreNoClientNames) {
  TempDir share;
  share.write("a.txt", "a");
  share.write("b.txt", "b");
  share.write("sub/c.txt", "c");
  share.write(".tavu-davprops-b.txt", "kept beside b.txt");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const unsigned p = s.port();
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string made;  // what a granted request makes
  };
  const std::vector<Case> dav = {
      {"PUT", "/webdav/.tavu-x.part", {}, 403, ""},
      {"PUT", "/webdav/sub/.tavu-put-0123.part", {}, 403, ""},
      {"PUT", "/webdav/.tavu-davprops-a.txt", {}, 403, ""},
      {"MKCOL", "/webdav/.tavu-davprops-zz", {}, 403, ""},
      {"LOCK", "/webdav/.tavu-davprops-new", {}, 403, ""},
      {"MOVE", "/webdav/a.txt", {dest(p, "/webdav/.tavu-davprops-b.txt")}, 403, ""},
      {"COPY", "/webdav/a.txt", {dest(p, "/webdav/sub/.tavu-copy.part")}, 403, ""},
      {"GET", "/webdav/.tavu-davprops-b.txt", {}, 404, ""},
      {"PROPFIND", "/webdav/.tavu-davprops-b.txt", {"Depth: 0"}, 404, ""},
      {"DELETE", "/webdav/.tavu-davprops-b.txt", {}, 404, ""},
      // Names that only look alike are the clients'.
      {"PUT", "/webdav/.tavu-notes.txt", {}, 201, ".tavu-notes.txt"},
      {"MKCOL", "/webdav/tavu-davprops-x", {}, 201, "tavu-davprops-x"},
      {"COPY", "/webdav/a.txt", {dest(p, "/webdav/x.part")}, 201, "x.part"},
  };
  for (auto& c : dav) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string body = c.method == "PUT" ? "x" : c.method == "LOCK" ? lockBody("exclusive") : "";
    auto r = request(p, c.method, c.target, c.headers, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.made.empty()) EXPECT_TRUE(std::filesystem::exists(share.file(c.made)));
  }
  struct ApiCase {
    std::string target;
    Fields fields;
    std::optional<FileField> file;
    int status;
  };
  const std::vector<ApiCase> api = {
      {"/tavu/newdir", {{"filepath", "/.tavu-davprops-zz"}}, std::nullopt, 400},
      {"/tavu/newdir", {{"filepath", "/sub/.tavu-x.part/deeper"}}, std::nullopt, 400},
      {"/tavu/upload", {{"folder", "/sub"}}, FileField{".tavu-davprops-c.txt", "x"}, 400},
      {"/tavu/upload", {{"folder", "/"}}, FileField{".tavu-upload-1.part", "x"}, 400},
      {"/tavu/rename", {{"old", "/a.txt"}, {"new", ".tavu-davprops-b.txt"}}, std::nullopt, 400},
      {"/tavu/newtext",
       {{"filepath", "/"}, {"title", ".tavu-text-1.part"}, {"text", "t"}},
       std::nullopt,
       400},
      {"/tavu/newdir", {{"filepath", "/.tavu-folder"}}, std::nullopt, 201},
  };
  for (auto& c : api) {
    SCOPED_TRACE(c.target + " " + fieldsText(c.fields));
    EXPECT_EQ(sendMultipart(p, "POST", c.target, c.fields, c.file).status, c.status);
  }
  EXPECT_EQ(readFile(share.file(".tavu-davprops-b.txt")), "kept beside b.txt");
  EXPECT_EQ(readFile(share.file("a.txt")), "a");
  for (const std::string& name : tree(share.path()))
    EXPECT_TRUE(name.find(".tavu-davprops-") == std::string::npos || name == ".tavu-davprops-b.txt")
        << name;
}

// Stored properties are data: a planted side file adds at most properties of its own name,
// never markup of the answer around them.
TEST(SecurityDavOwnNames, StoredPropertiesCannotForgeTheAnswer) {
  TempDir share;
  share.write("b.txt", "b");
  share.write("secret/s.txt", "s");
  // The attribute says the properties live in the side file (as on a file system without
  // extended attributes, where the side file is read anyway).
  const std::string inSide = "\x01side";
  if (::setxattr(share.file("b.txt").c_str(), "user.tavu.davprops", inSide.data(), inSide.size(),
                 0) != 0 &&
      errno != ENOTSUP)
    GTEST_SKIP() << "cannot set the attribute: " << std::strerror(errno);
  auto entry = [](const std::string& ns, const std::string& local, const std::string& xml) {
    return ns + '\0' + local + '\0' + xml + '\0';
  };
  share.write(".tavu-davprops-b.txt",
              entry("urn:t", "ok", "<e:ok xmlns:e=\"urn:t\">kept</e:ok>") +
                  entry("urn:t", "x",
                        "<e:x xmlns:e=\"urn:t\"/></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                        "</D:propstat></D:response><D:response><D:href>/webdav/secret/FORGED"
                        "</D:href><D:propstat><D:prop><e:y xmlns:e=\"urn:t\"/>") +
                  entry("DAV:", "lockdiscovery",
                        "<D:lockdiscovery xmlns:D=\"DAV:\"><D:activelock><D:locktoken><D:href>"
                        "urn:uuid:forged</D:href></D:locktoken></D:activelock></D:lockdiscovery>"));
  TavuServer s({"--path=" + share.path(), "--rule=::r:secret:"});
  ASSERT_TRUE(s.ready()) << s.err();
  for (const std::string& depth : {"0", "1"}) {
    SCOPED_TRACE(depth);
    std::string target = depth == "0" ? "/webdav/b.txt" : "/webdav/";
    auto r = request(s.port(), "PROPFIND", target, {"Depth: " + depth});
    ASSERT_EQ(r.status, 207);
    EXPECT_NE(r.body.find("<e:ok xmlns:e=\"urn:t\">kept</e:ok>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("FORGED"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("urn:uuid:forged"), std::string::npos) << r.body;
    for (const std::string& h : davHrefs(r.body))
      EXPECT_EQ(h.find("secret"), std::string::npos) << h;
  }
}

// A hard link in a share to a file of the server's state folder (the session key) is no file
// of the share, through any route that reads or writes content.
TEST(SecurityStateFiles, HardLinkToTheKeyIsMissing) {
  TempDir share;
  share.write("sub/plain.txt", "plain");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string keyFile = s.home() + "/.tavu/token.key";
  const std::string key = readFile(keyFile);
  ASSERT_EQ(key.size(), 16u);
  if (::link(keyFile.c_str(), share.file("sub/k.bin").c_str()) != 0)
    GTEST_SKIP() << "no hard link from the share to the home: " << std::strerror(errno);
  // A file of the share with two names is served as ever.
  ASSERT_EQ(::link(share.file("sub/plain.txt").c_str(), share.file("sub/plain2.txt").c_str()), 0);

  const unsigned p = s.port();
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/tavu/shared/sub/k.bin", {}, 404},
      {"GET", "/webdav/sub/k.bin", {}, 404},
      {"PROPFIND", "/webdav/sub/k.bin", {"Depth: 0"}, 404},
      {"COPY", "/webdav/sub/k.bin", {dest(p, "/webdav/k-copy.bin")}, 404},
      {"GET", "/tavu/shared/sub/plain2.txt", {}, 200},
      {"GET", "/webdav/sub/plain2.txt", {}, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(p, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find(key), std::string::npos);
    if (c.status == 200) EXPECT_EQ(r.body, "plain");
  }
  // Copies and archives of the folder leave it out.
  EXPECT_EQ(request(p, "COPY", "/webdav/sub", {dest(p, "/webdav/sub2")}).status, 201);
  EXPECT_FALSE(std::filesystem::exists(share.file("sub2/k.bin")));
  EXPECT_EQ(readFile(share.file("sub2/plain.txt")), "plain");
  auto zip = request(p, "GET", "/tavu/downloaddir/sub.zip");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.body.find("k.bin"), std::string::npos);
  EXPECT_NE(zip.body.find("plain2.txt"), std::string::npos);
  // An edit through it is refused and the key stays.
  auto edit = sendMultipart(p, "POST", "/tavu/updatetext",
                            {{"filepath", "/sub"}, {"filename", "k.bin"}, {"text", "known"}});
  EXPECT_NE(edit.status, 201);
  EXPECT_EQ(readFile(keyFile), key);
  EXPECT_EQ(sendMultipart(p, "POST", "/tavu/updatetext",
                          {{"filepath", "/sub"}, {"filename", "plain2.txt"}, {"text", "edited"}})
                .status,
            201);
  EXPECT_EQ(readFile(share.file("sub/plain.txt")), "edited");
}
