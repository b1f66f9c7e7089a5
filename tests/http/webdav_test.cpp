// WebDAV under /webdav: the gate (Basic authentication, masks per method, hidden top-level
// entries), uploads that never leave half a file, hostile input, and what real clients do.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <regex>
#include <set>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// Takes three bytes at a time and writes four characters of six bits each. The casts to uint8_t
// keep bytes of 0x80 and above from being sign-extended into the neighbouring bits. "al:pw" gives
// "YWw6" for "al:" and "cHc=" for the two bytes left over.
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as an addition because size() is unsigned: in.size() - 2 would wrap round for inputs
  // of zero or one byte. Empty input passes the loop and both branches below and gives an empty
  // string.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  // One byte left: its 8 bits fill one character and the top two bits of a second, so ":" becomes
  // "Og==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left: 16 bits need three characters, the last with two zero bits at its end, and
    // one "=" completes the group of four.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The colon is added before encoding, so empty name and password still send ":" and not an empty
// value. The tests use that form to act as the guest on a server that has named accounts.
std::string basic(const std::string& user, const std::string& pwd) {
  return "Authorization: Basic " + base64(user + ":" + pwd);
}

// The complete challenge, compared for equality. The gate tests expect it on successes and
// refusals alike once there are named accounts, with OPTIONS as the exception.
const std::string kAuthenticate = "Basic realm=\"Restricted\"";

// The names directly in a directory; unlike tree(), safe while the server adds and removes
// files there.
size_t entriesIn(const std::string& dir) {
  // Stays 0 when the directory cannot be opened, so a caller polling for one or two entries goes
  // on waiting instead of failing here.
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
    ::closedir(d);
  }
  return n;
}

// The headers are taken by value, so adding Depth leaves the caller's list alone. The request has
// no body, which the server answers like allprop; tests that ask for named properties call
// request() themselves.
HttpReply propfind(unsigned port, const std::string& target, const std::string& depth,
                   std::vector<std::string> headers = {}) {
  headers.push_back("Depth: " + depth);
  return request(port, "PROPFIND", target, headers);
}

// Builds an absolute URL with the server's own address and port, since a destination on another
// host is answered with 502. The path is not checked here: some cases pass one outside /webdav on
// purpose.
std::string dest(unsigned port, const std::string& path) {
  return "Destination: http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

TEST(WebdavGate, Authentication) {
  TempDir share;
  share.write("a.txt", "hello");
  {
    // Without named accounts everybody is the guest and nobody is asked for credentials.
    TavuServer s({"--path=" + share.path()});
    ASSERT_TRUE(s.ready()) << s.err();
    auto r = propfind(s.port(), "/webdav/", "1");
    EXPECT_EQ(r.status, 207);
    EXPECT_FALSE(r.header("www-authenticate"));
    EXPECT_TRUE(davHrefs(r.body).count("/webdav/a.txt"));
  }
  // With a named account in the rules the gate begins to ask. The guest, with empty name and
  // password, may read; alice may read and write but not delete.
  TavuServer s({"--path=" + share.path(), "--rule=::r|alice:pw1:rw"});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string what, method, auth;
    int status;
  };
  // The 401 rows each spoil one thing about the credentials: name, password, scheme or encoding.
  // "pw" against "pw1" would pass a comparison that stops at the shorter string. The guest gets
  // 403 for a write, not 401, because empty credentials are accepted as an account.
  const std::vector<Case> cases = {
      {"no credentials", "PROPFIND", "", 401},
      {"wrong password", "PROPFIND", basic("alice", "pw2"), 401},
      {"password prefix", "PROPFIND", basic("alice", "pw"), 401},
      {"unknown name", "PROPFIND", basic("mallory", "pw1"), 401},
      {"name without password", "PROPFIND", basic("alice", ""), 401},
      {"password without name", "PROPFIND", basic("", "pw1"), 401},
      {"another scheme", "PROPFIND", "Authorization: Bearer abc", 401},
      {"broken base64", "PROPFIND", "Authorization: Basic !!!", 401},
      {"the account", "PROPFIND", basic("alice", "pw1"), 207},
      {"empty credentials are the guest", "PROPFIND", basic("", ""), 207},
      {"the guest may not write", "MKCOL", basic("", ""), 403},
      {"the account may", "MKCOL", basic("alice", "pw1"), 201},
      {"OPTIONS needs nothing", "OPTIONS", "", 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers = {"Depth: 0"};
    if (!c.auth.empty()) headers.push_back(c.auth);
    // The row's index makes the MKCOL names differ: row 10, the guest, asks for new-10 and row 11,
    // alice, for new-11. The pointer subtraction needs c to be a reference into the vector; with a
    // copy it would be undefined.
    std::string target =
        c.method == "MKCOL" ? "/webdav/new-" + std::to_string(&c - &cases[0]) : "/webdav/";
    auto r = request(s.port(), c.method, target, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.method == "OPTIONS") {
      EXPECT_FALSE(r.header("www-authenticate"));
    } else {
      // A missing header becomes "", so it fails as a readable difference instead of an access to
      // an empty optional.
      EXPECT_EQ(r.header("www-authenticate").value_or(""), kAuthenticate);
    }
    if (c.status == 401) {
      EXPECT_EQ(r.body, "Not authorized\n");
      EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
    // A refusal by mask has no body, unlike the 401 with its line of text.
    if (c.status == 403) EXPECT_EQ(r.body, "");
  }
  // A write that another site's page makes the browser send is refused before the gate, and
  // still carries the challenge.
  auto r = request(s.port(), "PUT", "/webdav/x.txt",
                   {basic("alice", "pw1"), "Origin: http://evil.example"}, "x");
  // The credentials are right and alice may write, so the foreign Origin is what leaves 403 as the
  // answer.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("www-authenticate").value_or(""), kAuthenticate);
}

TEST(WebdavGate, MasksPerMethod) {
  TempDir share;
  // Each file holds the name of its top folder, so the body of a GET tells which folder was really
  // served after the path was cleaned and decoded.
  for (std::string top : {"ro", "rw", "rw2", "full", "private", "a%y", "a%25y"})
    share.write(top + "/f.txt", top);
  share.write("ro/index.html", "<p>index</p>");
  // After name, password and root mask come pairs of folder and mask. An empty mask, as for
  // private and a%y, gives no rights at all, while a%25y can be read. The two similar names would
  // be confused if a path were decoded twice.
  TavuServer s({"--path=" + share.path(),
                "--rule=::|al:pw:r:ro:r:rw:rw:rw2:rw:full:rwd:private::a%y::a%25y:r"});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string auth = basic("al", "pw");
  struct Case {
    std::string method, target, destination;
    int status;
    // Left empty in most rows, and then the body is compared only for a 403, which must have none.
    std::string body = {};
  };
  // The rows run in order on one server and build on each other. The PUT makes the rw/new.txt that
  // the DELETE is then refused on; the refused moves of rw/f.txt must come before the one that
  // renames it; and the first COPY makes the rw/copy.txt that later rows use as their source.
  // Reordering them changes the statuses.
  const std::vector<Case> cases = {
      {"GET", "/webdav/ro/f.txt", "", 200, "ro"},
      {"GET", "/webdav/private/f.txt", "", 403},
      // Judged where the cleaned path leads, and served there like any other file.
      {"GET", "/webdav/ro/../private/f.txt", "", 403},
      {"GET", "/webdav/./private/f.txt", "", 403},
      {"GET", "/webdav/private/../ro/f.txt", "", 200, "ro"},
      {"GET", "/webdav/ro/index.html", "", 200, "<p>index</p>"},
      // The path is decoded once: "%2525" names the entry "a%25y".
      {"GET", "/webdav/a%2525y/f.txt", "", 200, "a%25y"},
      {"GET", "/webdav/a%25y/f.txt", "", 403},
      {"PROPFIND", "/webdav/private/", "", 403},
      {"PUT", "/webdav/ro/new.txt", "", 403},
      {"PUT", "/webdav/rw/new.txt", "", 201},
      {"MKCOL", "/webdav/ro/d", "", 403},
      {"MKCOL", "/webdav/d", "", 403},  // the root mask is R
      {"PROPPATCH", "/webdav/ro/f.txt", "", 403},
      {"LOCK", "/webdav/ro/f.txt", "", 403},
      {"DELETE", "/webdav/rw/new.txt", "", 403},
      {"DELETE", "/webdav/full/f.txt", "", 204},
      {"MOVE", "/webdav/ro/f.txt", "/webdav/rw/x.txt", 403},
      {"MOVE", "/webdav/rw/f.txt", "/webdav/ro/x.txt", 403},
      // Leaving its top path takes the file from there: that needs the delete right.
      {"MOVE", "/webdav/rw/f.txt", "/webdav/rw2/x.txt", 403},
      {"MOVE", "/webdav/rw/f.txt", "/webdav/rw/moved.txt", 201},
      {"MOVE", "/webdav/full", "/webdav/rw/full", 201},
      {"COPY", "/webdav/ro/f.txt", "/webdav/rw/copy.txt", 201},
      {"COPY", "/webdav/rw/copy.txt", "/webdav/ro/copy.txt", 403},
      {"COPY", "/webdav/private/f.txt", "/webdav/rw/p.txt", 403},
      {"COPY", "/webdav/rw/copy.txt", "/webdav/private/copy.txt", 403},
      {"UNLOCK", "/webdav/ro/f.txt", "", 400},  // passed on: no Lock-Token
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.destination);
    std::vector<std::string> headers = {auth};
    if (!c.destination.empty()) headers.push_back(dest(s.port(), c.destination));
    std::string body;
    // PROPPATCH and LOCK get well-formed bodies, so their 403 comes from the mask and cannot be
    // mistaken for a complaint about the XML.
    if (c.method == "PROPPATCH")
      body =
          "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x>"
          "</D:prop></D:set></D:propertyupdate>";
    if (c.method == "LOCK")
      body =
          "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
          "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    auto r = request(s.port(), c.method, c.target, headers, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("www-authenticate").value_or(""), kAuthenticate);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }
  // The content "rw" shows that this is the file written as rw/f.txt, moved and not created anew.
  EXPECT_EQ(readFile(share.file("rw/moved.txt")), "rw");
  auto after = tree(share.path());
  // Moving a whole top-level folder needs the delete right on that folder and the write right
  // where it goes; here it must have arrived under rw and gone from the root.
  EXPECT_TRUE(std::count(after.begin(), after.end(), "rw/full"));
  EXPECT_FALSE(std::count(after.begin(), after.end(), "full"));
  // The refused MOVE, PROPPATCH and LOCK, and the permitted COPY, all had this file as their
  // target and must leave it as it was.
  EXPECT_EQ(readFile(share.file("ro/f.txt")), "ro");
}

// The guest has no rights here, and al may read the root and myprivate but not private. The name
// myprivate is there to catch a filter that matches part of a name and so hides too much.
TEST(WebdavGate, HiddenTopLevelEntriesAtEveryDepth) {
  TempDir share;
  share.write("pub/a.txt", "a");
  share.write("private/deep/s.txt", "s");
  share.write("myprivate/m.txt", "m");
  share.write("top.txt", "t");
  TavuServer s({"--path=" + share.path(), "--rule=::|al:pw:r:private::myprivate:r"});
  ASSERT_TRUE(s.ready()) << s.err();
  for (std::string depth : {"1", "infinity"}) {
    SCOPED_TRACE(depth);
    auto r = propfind(s.port(), "/webdav/", depth, {basic("al", "pw")});
    ASSERT_EQ(r.status, 207);
    auto h = davHrefs(r.body);
    EXPECT_TRUE(h.count("/webdav/pub/"));
    EXPECT_TRUE(h.count("/webdav/myprivate/"));
    EXPECT_TRUE(h.count("/webdav/top.txt"));
    // The slash before "private" keeps "/webdav/myprivate/" from matching, and the open end also
    // catches anything below the hidden folder.
    for (auto& href : h) EXPECT_EQ(href.find("/webdav/private"), std::string::npos) << href;
    // The file lies two levels down, so it is absent at depth 1 and present at infinity. That
    // proves the deep listing really descended, without which the check for private would mean
    // little.
    EXPECT_EQ(h.count("/webdav/pub/a.txt"), depth == "1" ? 0u : 1u);
  }
  // The collection page leaves it out too.
  auto page = request(s.port(), "GET", "/webdav/", {basic("al", "pw")});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("myprivate"), std::string::npos);
  // The quotes pin the whole link, so the page's link to myprivate cannot match.
  EXPECT_EQ(page.body.find("\"/webdav/private/\""), std::string::npos);
  EXPECT_EQ(request(s.port(), "GET", "/webdav/private/deep/s.txt", {basic("al", "pw")}).status,
            403);
}

TEST(WebdavGate, LinksAreJudgedWhereTheyLead) {
  TempDir share;
  share.write("pub/a.txt", "a");
  share.write("private/deep/s.txt", "s");
  // A relative link is resolved from the folder it lies in, so "../private" in pub leads to the
  // share's private folder.
  ASSERT_EQ(::symlink("../private", share.file("pub/tosecret").c_str()), 0);
  // The account has every right on pub and none on private. A refusal through the link can
  // therefore come only from judging the place it leads to.
  TavuServer s({"--path=" + share.path(), "--rule=::|al:pw:rw:pub:rwd:private:"});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string auth = basic("al", "pw");
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  };
  // COPY is tried with the link on the source side and on the destination side, as both paths have
  // to be resolved. The last row reads a plain file in pub to show that the account works there.
  const std::vector<Case> cases = {
      {"GET", "/webdav/pub/tosecret/deep/s.txt", {}, 403},
      {"PROPFIND", "/webdav/pub/tosecret/", {"Depth: 1"}, 403},
      {"PUT", "/webdav/pub/tosecret/new.txt", {}, 403},
      {"COPY", "/webdav/pub/tosecret/deep/s.txt", {dest(s.port(), "/webdav/pub/s.txt")}, 403},
      {"COPY", "/webdav/pub/a.txt", {dest(s.port(), "/webdav/pub/tosecret/a.txt")}, 403},
      {"GET", "/webdav/pub/a.txt", {}, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto headers = c.headers;
    headers.push_back(auth);
    EXPECT_EQ(request(s.port(), c.method, c.target, headers).status, c.status);
  }
  // An infinite listing shows the link but does not go through it.
  auto h = davHrefs(propfind(s.port(), "/webdav/", "infinity", {auth}).body);
  // The link is listed with a closing slash, as a collection, although its members are left out.
  EXPECT_TRUE(h.count("/webdav/pub/tosecret/"));
  for (auto& href : h) EXPECT_EQ(href.find("/webdav/pub/tosecret/deep"), std::string::npos);
  // The link itself belongs to pub: it can be removed there, leaving what it leads to.
  EXPECT_EQ(request(s.port(), "DELETE", "/webdav/pub/tosecret", {auth}).status, 204);
  // The DELETE must unlink the link itself; following it would have emptied a folder this account
  // may not even read.
  EXPECT_EQ(readFile(share.file("private/deep/s.txt")), "s");
  auto left = tree(share.path());
  EXPECT_FALSE(std::count(left.begin(), left.end(), "pub/tosecret"));
}

TEST(WebdavGate, OnlyTheFirstSharedDirectory) {
  TempDir one, two;
  one.write("first.txt", "1");
  two.write("second.txt", "2");
  // The bar separates two shared directories in one --path.
  TavuServer s({"--path=" + one.path() + "|" + two.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  auto h = davHrefs(propfind(s.port(), "/webdav/", "1").body);
  EXPECT_TRUE(h.count("/webdav/first.txt"));
  // The two entries are the root itself and first.txt, so nothing of the second directory appears
  // under any name.
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(request(s.port(), "GET", "/webdav/first.txt").body, "1");
}

// Bodies that end just before, on and after the server's write pieces and its buffer, with
// a length or chunked in pieces of odd sizes: the file holds every byte in order.
TEST(Webdav, PutStoresEveryByteOfAnySize) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  constexpr size_t K = 1024;
  const std::vector<size_t> sizes = {0,
                                     1,
                                     256 * K - 1,
                                     256 * K,
                                     256 * K + 1,
                                     1024 * K - 1,
                                     1024 * K,
                                     1024 * K + 1,
                                     3 * 1024 * K + 12345};
  // A fixed seed sends the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (size_t size : sizes) {
    std::string content(size, '\0');
    // Varied bytes make a lost, repeated or swapped piece visible; a file of one repeated byte
    // would hide a swap.
    for (char& c : content) c = static_cast<char>(gen());
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : ""));
      // Each size and framing gets its own name, so each PUT creates a file and must answer 201;
      // writing over an existing one would give 204.
      const std::string name = "f" + std::to_string(size) + (chunked ? "c" : "") + ".bin";
      int status = 0;
      if (!chunked) {
        status = request(s.port(), "PUT", "/webdav/" + name, {}, content).status;
      } else {
        std::string raw = "PUT /webdav/" + name +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
        // For size 0 the loop does not run and the body is just the closing chunk, which must
        // still create an empty file.
        for (size_t at = 0; at < size;) {
          // The piece size does not divide the tested sizes, so chunk ends and buffer ends fall in
          // different places. 262144 bytes go out as three chunks of 70001 and one of 52141.
          size_t n = std::min<size_t>(size - at, 70001);
          // Chunk lengths are hexadecimal: 70001 is sent as "11171".
          char len[32];
          std::snprintf(len, sizeof len, "%zx\r\n", n);
          raw += len + content.substr(at, n) + "\r\n";
          at += n;
        }
        raw += "0\r\n\r\n";
        status = parseReply(rawExchange(s.port(), raw)).status;
      }
      EXPECT_EQ(status, 201);
      // Compared inside EXPECT_TRUE so that a mismatch prints the stored size and not megabytes of
      // binary data.
      EXPECT_TRUE(readFile(share.file(name)) == content) << readFile(share.file(name)).size();
    }
  }
}

TEST(Webdav, AbortedPutLeavesTheOldContentAndNoTemporaryName) {
  TempDir share;
  share.write("keep.txt", "old content");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    std::string head = "PUT /webdav/keep.txt HTTP/1.1\r\nHost: x\r\n";
    // Both framings promise 1 MiB, as 0x100000 is 1048576, but only 4096 bytes follow. The server
    // is left waiting in the middle of the body.
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n100000\r\n"
                    : "Content-Length: 1048576\r\n\r\n";
    head += std::string(4096, 'n');
    // MSG_NOSIGNAL turns a closed connection into a failed assertion instead of a SIGPIPE that
    // ends the test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    // While the body is on its way the temporary file exists, but no listing shows it.
    ASSERT_TRUE(eventually([&] { return entriesIn(share.path()) == 2; }));
    auto listed = davHrefs(propfind(s.port(), "/webdav/", "infinity").body);
    // The whole set is compared, so a temporary file would fail the test whatever its name.
    EXPECT_EQ(listed, (std::set<std::string>{"/webdav/", "/webdav/keep.txt"}));
    auto page = request(s.port(), "GET", "/webdav/");
    EXPECT_EQ(page.body.find(".part"), std::string::npos);
    EXPECT_EQ(readFile(share.file("keep.txt")), "old content");
    ::close(fd);
    // The server needs a moment to notice the closed connection. Waiting also matters for the next
    // round: a leftover file would satisfy its wait for two entries before its own upload had
    // begun.
    EXPECT_TRUE(eventually([&] { return entriesIn(share.path()) == 1; }));
    EXPECT_EQ(readFile(share.file("keep.txt")), "old content");
  }
}

TEST(Webdav, ClientHabits) {
  TempDir share;
  share.write("page.html", "<script>x</script>");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  unsigned port = s.port();

  // Windows asks OPTIONS before mounting and looks for these.
  for (std::string target : {"/webdav", "/webdav/"}) {
    auto o = request(port, "OPTIONS", target);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.header("ms-author-via").value_or(""), "DAV");
    EXPECT_EQ(o.header("dav").value_or(""), "1, 2");
    EXPECT_NE(o.header("allow").value_or("").find("PROPFIND"), std::string::npos);
  }
  // "Translate: f" asks for the file as it is stored.
  auto g = request(port, "GET", "/webdav/page.html", {"Translate: f"});
  // The script must come back byte for byte, neither rewritten nor replaced by a page.
  EXPECT_EQ(g.body, "<script>x</script>");
  EXPECT_TRUE(g.header("etag"));

  // macOS sends chunked bodies and "._" companion files.
  std::string chunked =
      "PUT /webdav/._doc.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  // Two chunks of 5 and 6 bytes must be joined into the 11 bytes "hello world", with none of the
  // framing stored.
  EXPECT_EQ(parseReply(rawExchange(port, chunked)).status, 201);
  EXPECT_EQ(readFile(share.file("._doc.txt")), "hello world");
  EXPECT_TRUE(davHrefs(propfind(port, "/webdav/", "1").body).count("/webdav/._doc.txt"));

  // Windows and davfs2 lock before they write, then write with the token in If.
  const std::string lockBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner>"
      "</D:lockinfo>";
  // Locking a name that does not exist creates an empty file, hence 201. The requested timeout
  // does not fit in 32 bits and has to be cut to 86400 seconds, one day, without overflowing.
  auto l = request(port, "LOCK", "/webdav/new.txt", {"Timeout: Second-99999999999"}, lockBody);
  ASSERT_EQ(l.status, 201) << l.body;
  // The value keeps its angle brackets, so it can be put as it stands into the If list and into
  // Lock-Token below.
  std::string token = l.header("lock-token").value_or("");
  ASSERT_TRUE(token.starts_with("<urn:uuid:")) << token;
  EXPECT_NE(l.body.find("<D:timeout>Second-86400</D:timeout>"), std::string::npos) << l.body;
  EXPECT_EQ(readFile(share.file("new.txt")), "");
  EXPECT_EQ(request(port, "PUT", "/webdav/new.txt", {}, "x").status, 423);
  EXPECT_EQ(request(port, "DELETE", "/webdav/new.txt").status, 423);
  // A token that is not the lock's makes the If condition false, which is 412; sending no token at
  // all is 423.
  EXPECT_EQ(request(port, "PUT", "/webdav/new.txt", {"If: (<urn:uuid:0-0>)"}, "x").status, 412);
  // 204 and not 201, because the LOCK already made the file.
  EXPECT_EQ(request(port, "PUT", "/webdav/new.txt", {"If: (" + token + ")"}, "data").status, 204);
  EXPECT_EQ(readFile(share.file("new.txt")), "data");
  EXPECT_EQ(request(port, "UNLOCK", "/webdav/new.txt", {"Lock-Token: " + token}).status, 204);
  // The delete that was refused above with 423 now works without a token, which shows that UNLOCK
  // really released the lock.
  EXPECT_EQ(request(port, "DELETE", "/webdav/new.txt").status, 204);
}

// A body of known length ends where its length says, whatever arrives with it: the next
// requests on the connection may come in the same packet.
TEST(Webdav, PipelinedBodiesEndAtTheirLength) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string big(300000, 'q');
  // All three requests go out in one piece. The first two keep the connection open, as HTTP/1.1
  // does by default, and the last asks for it to be closed.
  std::string three =
      "PUT /webdav/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /webdav/b.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
      std::to_string(big.size()) + "\r\n\r\n" + big +
      "GET /webdav/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string raw = rawExchange(s.port(), three);
  size_t first = raw.find("HTTP/1.1 201");
  ASSERT_NE(first, std::string::npos) << raw;
  // Each search starts just past the previous match, so the three answers must also come in the
  // order of the requests.
  size_t second = raw.find("HTTP/1.1 201", first + 1);
  ASSERT_NE(second, std::string::npos) << raw;
  size_t third = raw.find("HTTP/1.1 200", second + 1);
  ASSERT_NE(third, std::string::npos) << raw;
  EXPECT_EQ(parseReply(raw.substr(third)).body, "hello");
  // If the first body ran past its 5 bytes, the next request line would end up in this file and
  // the second PUT would be lost.
  EXPECT_EQ(readFile(share.file("a.txt")), "hello");
  EXPECT_EQ(readFile(share.file("b.bin")), big);
}

TEST(Webdav, HostileInputGetsItsStatus) {
  TempDir share;
  share.write("f.txt", "f");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  unsigned port = s.port();
  std::string nested;
  // Opens 5000 elements and closes none, giving the parser depth and a truncated end at once. It
  // must answer 400, and the rows after it show that the server still runs.
  for (int i = 0; i < 5000; ++i) nested += "<D:prop xmlns:D=\"DAV:\">";
  struct Case {
    std::string what, method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // Refusals differ by cause: another host or a path outside /webdav is 502, a destination that
  // climbs out with ".." is 403, and a climbing request path is 400. The 2 MiB of spaces is
  // refused for its size with 413, before it could count as malformed XML.
  const std::vector<Case> cases = {
      {"malformed", "PROPFIND", "/webdav/", {}, "<D:propfind xmlns:D=\"DAV:\">", 400},
      {"entity",
       "PROPFIND",
       "/webdav/",
       {},
       "<!DOCTYPE D:propfind [<!ENTITY e SYSTEM \"/etc/passwd\">]>"
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><x xmlns=\"u\">&e;</x></D:prop></D:propfind>",
       400},
      {"nested", "PROPPATCH", "/webdav/f.txt", {}, nested, 400},
      {"too large", "PROPPATCH", "/webdav/f.txt", {}, std::string(2 << 20, ' '), 413},
      {"traversal", "GET", "/webdav/%2e%2e/%2e%2e/etc/passwd", {}, "", 400},
      {"destination elsewhere",
       "COPY",
       "/webdav/f.txt",
       {"Destination: http://evil/webdav/x"},
       "",
       502},
      {"destination outside", "COPY", "/webdav/f.txt", {dest(port, "/tavu/shared/x")}, "", 502},
      {"destination traversal", "MOVE", "/webdav/f.txt", {dest(port, "/webdav/../../x")}, "", 403},
      {"bad depth", "PROPFIND", "/webdav/", {"Depth: 2"}, "", 400},
      {"bad If", "PUT", "/webdav/f.txt", {"If: <urn:x"}, "y", 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(port, c.method, c.target, c.headers, c.body).status, c.status);
  }
  // A body announced as too large is refused at once, before any of it arrives.
  auto big = parseReply(rawExchange(
      port, "PROPFIND /webdav/ HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n"));
  // No body byte is ever sent, so an answer at all means that the server judged the announced
  // length without waiting.
  EXPECT_EQ(big.status, 413);
  // None of the refused COPY, MOVE and PUT requests may leave a file, not even a temporary one.
  EXPECT_EQ(tree(share.path()), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(readFile(share.file("f.txt")), "f");
}

TEST(Webdav, DeadPropertiesTravelWithTheResource) {
  TempDir share;
  share.write("a.txt", "a");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  unsigned port = s.port();
  const std::string set =
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop>"
      "<z:colour>blue</z:colour></D:prop></D:set></D:propertyupdate>";
  auto r = request(port, "PROPPATCH", "/webdav/a.txt", {}, set);
  EXPECT_EQ(r.status, 207);
  // 207 says only that the body holds the results; the outcome for the property itself stands
  // inside it.
  EXPECT_NE(r.body.find("HTTP/1.1 200 OK"), std::string::npos) << r.body;
  // All or nothing: a protected property in the same request fails the whole update.
  const std::string mixed =
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop>"
      "<z:colour>red</z:colour><D:getetag>x</D:getetag></D:prop></D:set></D:propertyupdate>";
  r = request(port, "PROPPATCH", "/webdav/a.txt", {}, mixed);
  // The protected getetag is the 403, and the colour, fine by itself, becomes 424 because it
  // depends on the other. Blue must therefore survive this request.
  EXPECT_NE(r.body.find("424"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("403"), std::string::npos) << r.body;
  const std::string ask =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><z:colour xmlns:z=\"urn:z\"/></D:prop></D:propfind>";
  // The property goes from a to b by COPY and from b to c by MOVE, and then has to outlast a PUT
  // that replaces the content of c.
  EXPECT_EQ(request(port, "COPY", "/webdav/a.txt", {dest(port, "/webdav/b.txt")}).status, 201);
  EXPECT_EQ(request(port, "MOVE", "/webdav/b.txt", {dest(port, "/webdav/c.txt")}).status, 201);
  EXPECT_EQ(request(port, "PUT", "/webdav/c.txt", {}, "replaced").status, 204);
  // a.txt shows that copying left the original's property and that the failed update did not turn
  // it red; c.txt shows that it travelled. The search for ">blue</" works with any prefix the
  // server writes.
  for (std::string name : {"a.txt", "c.txt"}) {
    auto p = request(port, "PROPFIND", "/webdav/" + name, {"Depth: 0"}, ask);
    EXPECT_NE(p.body.find(">blue</"), std::string::npos) << name << p.body;
  }
  EXPECT_EQ(request(port, "DELETE", "/webdav/c.txt").status, 204);
  // 201 confirms a new resource. It must not inherit what was stored for the deleted file of the
  // same name, so the property is now 404.
  EXPECT_EQ(request(port, "PUT", "/webdav/c.txt", {}, "new").status, 201);
  auto p = request(port, "PROPFIND", "/webdav/c.txt", {"Depth: 0"}, ask);
  EXPECT_EQ(p.body.find(">blue</"), std::string::npos) << p.body;
  EXPECT_NE(p.body.find("404 Not Found"), std::string::npos) << p.body;
}

// Every change made through WebDAV is an operation-log line naming the account and the
// resource under the prefix; reads and refused or failed changes write none.
TEST(Webdav, ChangesWriteOperationLines) {
  TempDir share;
  share.write("a.txt", "a");
  share.write("d/old.txt", "old");
  TavuServer s({"--path=" + share.path(), "--rule=::r|al:pw:rwd"});
  ASSERT_TRUE(s.ready()) << s.err();
  const unsigned port = s.port();
  const std::string auth = basic("al", "pw");
  const std::string setProp =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x></D:prop>"
      "</D:set></D:propertyupdate>";
  const std::string lockInfo =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string line;  // after "user(al) "; empty: none
  };
  // The order matters: e must exist before the COPY and MOVE into it, and old.txt must leave d
  // before d is removed. The LOCK on a.txt is never released, which is why the last PUT, without a
  // token, gets 423. The first row also shows that "%20" is logged as a blank.
  const std::vector<Case> cases = {
      {"PUT", "/webdav/new%20file.txt", {}, "n", 201, "uploaded '/webdav/new file.txt'"},
      {"PUT", "/webdav/a.txt", {}, "a2", 204, "uploaded '/webdav/a.txt'"},
      {"MKCOL", "/webdav/e", {}, "", 201, "created directory '/webdav/e'"},
      {"COPY",
       "/webdav/a.txt",
       {dest(port, "/webdav/e/b.txt")},
       "",
       201,
       "copied '/webdav/a.txt' to '/webdav/e/b.txt'"},
      {"MOVE",
       "/webdav/d/old.txt",
       {dest(port, "/webdav/e/moved.txt")},
       "",
       201,
       "moved '/webdav/d/old.txt' to '/webdav/e/moved.txt'"},
      {"PROPPATCH", "/webdav/a.txt", {}, setProp, 207, "changed properties of '/webdav/a.txt'"},
      {"LOCK", "/webdav/locked.txt", {}, lockInfo, 201, "locked new file '/webdav/locked.txt'"},
      {"DELETE", "/webdav/d", {}, "", 204, "removed '/webdav/d'"},
      // Neither reads, nor a lock of what exists, nor what fails.
      {"GET", "/webdav/a.txt", {}, "", 200, ""},
      {"PROPFIND", "/webdav/", {"Depth: 1"}, "", 207, ""},
      {"LOCK", "/webdav/a.txt", {}, lockInfo, 200, ""},
      {"MKCOL", "/webdav/e", {}, "", 405, ""},
      {"DELETE", "/webdav/gone", {}, "", 404, ""},
      {"PUT", "/webdav/a.txt", {}, "no token", 423, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::string> headers = c.headers;
    headers.push_back(auth);
    EXPECT_EQ(request(port, c.method, c.target, headers, c.body).status, c.status);
    if (!c.line.empty())
      EXPECT_TRUE(s.waitForOutput("- 127.0.0.1 - user(al) " + c.line + "\r\n")) << s.out();
  }
  // A refused change writes none either; the line of the last change shows that every line
  // before it was written.
  EXPECT_EQ(request(port, "MKCOL", "/webdav/f", {"Authorization: Basic Og=="}).status, 403);
  EXPECT_EQ(request(port, "MKCOL", "/webdav/e/f", {auth}).status, 201);
  ASSERT_TRUE(s.waitForOutput("user(al) created directory '/webdav/e/f'\r\n"));
  const std::string out = s.out();
  size_t lines = 0;
  // Counts the lines of any account, so a line written for the guest's refused MKCOL would be
  // noticed too.
  for (size_t at = out.find(" - user("); at != std::string::npos; at = out.find(" - user(", at + 1))
    ++lines;
  // Eight rows of the table name a line and the closing MKCOL adds the ninth; one more would come
  // from a read or a failed change.
  EXPECT_EQ(lines, 9u) << out;
}

// The quota properties carry the figures of the share's file system, for every resource of a
// listing that names them; propname lists them, allprop leaves them out unless included, and
// nobody sets them.
TEST(Webdav, QuotaPropertiesFromTheFileSystem) {
  TempDir share;
  share.write("a.txt", "a");
  share.write("d/b.txt", "b");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const unsigned port = s.port();
  struct statvfs v {};
  ASSERT_EQ(::statvfs(share.path().c_str(), &v), 0);
  // A file system that reports zero blocks would leave nothing to compare, so the test stops here
  // with a message.
  ASSERT_GT(v.f_blocks, 0u) << "the temporary folder's file system tells no figures";
  // Other writers on the machine move the figures meanwhile; a wrong unit or field does not
  // land this close.
  const uint64_t slack = 256ull << 20;
  auto near = [&](uint64_t got, uint64_t want) {
    // Slack is added on both sides and never subtracted, since the values are unsigned: with want
    // at 100 MiB, want - slack would wrap to a huge number.
    return got + slack >= want && got <= want + slack;
  };
  // Collects the numbers in document order. An empty element such as the one in a propname answer
  // does not match, so the size of the result counts the resources that carry a value.
  auto figures = [](const std::string& body, const std::string& local) {
    std::vector<uint64_t> out;
    const std::regex re("<D:" + local + ">([0-9]+)</D:" + local + ">");
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
      out.push_back(std::stoull((*it)[1]));
    return out;
  };
  const std::string ask =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:quota-available-bytes/><D:quota-used-bytes/>"
      "</D:prop></D:propfind>";
  auto r = request(port, "PROPFIND", "/webdav/", {"Depth: 1"}, ask);
  ASSERT_EQ(r.status, 207);
  const auto available = figures(r.body, "quota-available-bytes");
  const auto used = figures(r.body, "quota-used-bytes");
  ASSERT_EQ(available.size(), 3u) << r.body;  // the folder, a.txt and d
  ASSERT_EQ(used.size(), 3u) << r.body;
  EXPECT_EQ(r.body.find("HTTP/1.1 404"), std::string::npos) << r.body;
  for (size_t i = 0; i < 3; ++i) {
    // f_bavail is what an unprivileged user may still fill, counted in units of f_frsize and not
    // of f_bsize.
    EXPECT_TRUE(near(available[i], uint64_t(v.f_bavail) * v.f_frsize)) << available[i];
    EXPECT_TRUE(near(used[i], uint64_t(v.f_blocks - v.f_bfree) * v.f_frsize)) << used[i];
    // Used space counts from f_bfree, which includes blocks reserved for root, so the sum may fall
    // short of the total but not exceed it. With 1000 blocks, 300 free and 250 available, it is
    // 700 + 250 = 950.
    EXPECT_LE(available[i] + used[i], uint64_t(v.f_blocks) * v.f_frsize + slack);
  }

  const std::string propname = "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>";
  const std::string allprop = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  const std::string included =
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><D:quota-used-bytes/></D:include>"
      "</D:propfind>";
  r = request(port, "PROPFIND", "/webdav/", {"Depth: 0"}, propname);
  EXPECT_NE(r.body.find("<D:quota-available-bytes/>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:quota-used-bytes/>"), std::string::npos) << r.body;
  // An empty body has to be answered like allprop, so both must leave the quota out. The getetag
  // check makes sure that the answer holds properties at all.
  for (const std::string& body : {allprop, std::string()}) {
    r = request(port, "PROPFIND", "/webdav/", {"Depth: 1"}, body);
    EXPECT_EQ(r.status, 207);
    EXPECT_NE(r.body.find("<D:getetag>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("quota"), std::string::npos) << r.body;
  }
  r = request(port, "PROPFIND", "/webdav/", {"Depth: 0"}, included);
  EXPECT_EQ(figures(r.body, "quota-used-bytes").size(), 1u) << r.body;
  // Include adds just the property it names, not its sibling.
  EXPECT_EQ(r.body.find("quota-available-bytes"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:getetag>"), std::string::npos) << r.body;

  for (const char* name : {"quota-available-bytes", "quota-used-bytes"}) {
    const std::string set = std::string("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:") +
                            name + ">1</D:" + name + "></D:prop></D:set></D:propertyupdate>";
    r = request(port, "PROPPATCH", "/webdav/a.txt", {}, set);
    // The request as a whole is answered with 207; the refusal stands inside, as 403 together with
    // the condition that was broken.
    EXPECT_EQ(r.status, 207);
    EXPECT_NE(r.body.find("HTTP/1.1 403"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<D:cannot-modify-protected-property/>"), std::string::npos) << r.body;
  }
}
