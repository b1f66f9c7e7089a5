// The request gate: address lists, public paths, tokens, masks per top path, downloads.
#include <gtest/gtest.h>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

const std::string kNoPrivilege = R"({"error":"has no privilege"})";

}  // namespace

TEST(Gate, AddressListsRefuseEveryKindOfPath) {
  TempDir share;
  share.write("a.txt", "hello");
  for (std::string allow :
       {"--allow=10.9.9.9", "--allow=not(127.0.0.1)", "--allow=not(127.0.0.0-127.255.255.255)"}) {
    TavuServer s({"--path=" + share.path(), allow});
    ASSERT_TRUE(s.ready()) << s.err();
    for (std::string path : {"/", "/asset/x.css", "/tavu/session", "/webdav/a.txt",
                             "/tavu/shared/a.txt", "/tavu/files"}) {
      auto r = request(s.port(), "GET", path);
      EXPECT_EQ(r.status, 403) << allow << " " << path;
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }
  TavuServer open({"--path=" + share.path(), "--allow=not(10.0.0.1)"});
  ASSERT_TRUE(open.ready());
  EXPECT_EQ(request(open.port(), "GET", "/tavu/shared/a.txt").body, "hello");
}

TEST(Gate, MasksPerTopPath) {
  TempDir share;
  share.write("docs/a.txt", "doc");
  share.write("pub/b.txt", "pub");
  // The guest may read and write the root, only read docs, nothing in secret.
  TavuServer s({"--path=" + share.path(), "--rule=::rw:docs:r:secret:"});
  ASSERT_TRUE(s.ready()) << s.err();

  // Each row with the exact answer: a refusal by the gate, or what the route itself answers
  // once the gate let the request through (so a server that never answers fails every row).
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::string noBody = "";
  const std::vector<Case> cases = {
      {"GET", "/tavu/shared/docs/a.txt", "", 200, "doc"},
      {"GET", "/tavu/shared/secret/x", "", 403, kNoPrivilege},
      {"DELETE", "/tavu/rmfiles?filepath=docs%2Fa.txt", "", 403, kNoPrivilege},
      {"DELETE", "/tavu/rmfiles?filepath=pub%2Fb.txt", "", 403, kNoPrivilege},  // RW, no D
      {"POST", "/tavu/upload?folder=docs", "", 403, kNoPrivilege},
      {"POST", "/tavu/upload?folder=pub", "", 400, kInvalid},            // passed; no file part
      {"POST", "/tavu/newdir", "filepath=docs%5Cx", 403, kNoPrivilege},  // backslash separates
      {"POST", "/tavu/newdir", "filepath=%2Fsecret%2Fx", 403, kNoPrivilege},
      {"POST", "/tavu/newdir", "filepath=pub%2Fnew", 201, noBody},
      {"POST", "/tavu/rename", "old=docs%2Fa.txt&new=b.txt", 403, kNoPrivilege},
      // Undecodable once the form is read: the form drops the pair, so "old" is missing, the
      // root; undecodable only on the second decoding: judged by the root mask, then 400.
      {"POST", "/tavu/rename", "old=%zz&new=c.txt", 403, kForbidden},
      {"POST", "/tavu/rename", "old=%25zz&new=c.txt", 400, kInvalid},
      {"GET", "/tavu/exist?file=secret/x", "", 403, kNoPrivilege},
      {"GET", "/tavu/exist?file=docs/x", "", 404, noBody},
      {"GET", "/tavu/exist?file=docs/a.txt", "", 201, noBody},
      {"GET", "/tavu/preview?file=secret/a.png", "", 403, kNoPrivilege},
      {"GET", "/tavu/downloaddir/secret.zip", "", 403, kNoPrivilege},
      {"GET", "/tavu/downloaddir/secret", "", 403, kNoPrivilege},
      {"GET", "/tavu/downloaddir/.zip", "", 200, ""},                  // the root: the whole share
      {"GET", "/tavu/shared/pub/../secret/x", "", 403, kNoPrivilege},  // dot elements first
      {"GET", "/contact/x", "", 404, ""},
      {"PUT", "/tavu/shared/secret/x", "", 404, ""},  // other methods: the router answers
  };
  for (auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.body.empty()) headers.push_back(kFormType);
    auto r = request(s.port(), c.method, c.target, headers, c.body);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200 && c.target.starts_with("/tavu/downloaddir/")) {
      EXPECT_EQ(r.body.substr(0, 4), std::string("PK\x03\x04", 4));
      EXPECT_EQ(r.header("content-type").value_or(""), "application/zip");
    } else if (c.status != 404) {
      EXPECT_EQ(r.body, c.reply);
    }
    if (c.reply == kNoPrivilege)
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  // Only the served download was logged, after serving.
  ASSERT_TRUE(s.waitForOutput("download '/docs/a.txt'"));
  EXPECT_NE(s.out().find(" - 127.0.0.1 - user() download '/docs/a.txt'\r\n"), std::string::npos)
      << s.out();
  EXPECT_EQ(countOf(s.out(), ") download '"), 1) << s.out();
}

TEST(Gate, NoRightsAtAll) {
  TempDir share;
  share.write("a.txt", "x");
  TavuServer s({"--path=" + share.path(), "--rule=::"});
  ASSERT_TRUE(s.ready()) << s.err();
  // Public paths pass; everything else is judged by the (empty) root mask.
  EXPECT_EQ(request(s.port(), "GET", "/contact/x").body, kNoPrivilege);
  EXPECT_EQ(request(s.port(), "GET", "/x/contact").body, kNoPrivilege);
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/a.txt").status, 403);
  EXPECT_EQ(request(s.port(), "GET", "/asset/x").status, 404);
  EXPECT_EQ(request(s.port(), "POST", "/tavu/session").status, 400);  // no user, no password
  // Methods other than GET, HEAD, POST and DELETE are the router's business; HEAD is judged
  // as GET.
  EXPECT_EQ(request(s.port(), "PUT", "/tavu/files").status, 405);
  EXPECT_EQ(request(s.port(), "HEAD", "/tavu/shared/a.txt").status, 403);
}

TEST(Gate, InvalidTokenIsToldToLogInAgain) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  // "alg":"none" with no signature, and plain garbage.
  const std::string none =
      "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJhY2MiOiJyb290IiwiZXhwIjo0MTAyNDQ0ODAwfQ.";
  for (std::string token : {none, std::string("abc"), std::string("a.b.c")}) {
    auto r = request(s.port(), "GET", "/tavu/files?filepath=/",
                     {"Cookie: JWT=" + token + "; user=root"});
    EXPECT_EQ(r.status, 401) << token;
    EXPECT_EQ(r.body, R"({"error":"invalid token"})");
    std::vector<std::string> cookies = setCookies(r);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_NE(cookies[0].find("JWT=" + token), std::string::npos);
    EXPECT_NE(cookies[1].find("user=root"), std::string::npos);
    for (auto& c : cookies) {
      EXPECT_NE(c.find("Path=/"), std::string::npos);
      EXPECT_NE(c.find("Max-Age=0"), std::string::npos);
    }
  }
  // Only the cookies the request carries are cleared; public pages ignore the token.
  auto r = request(s.port(), "GET", "/tavu/exist?file=a", {"Cookie: JWT=abc"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.count("set-cookie"), 1u);
  EXPECT_EQ(request(s.port(), "GET", "/", {"Cookie: JWT=abc"}).status, 200);
  // An empty JWT cookie is the guest.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/exist?file=a", {"Cookie: JWT="}).status, 404);
}

TEST(Gate, SharedDownloadsStayInside) {
  TempDir root;
  root.write("outside.txt", "SECRET-OUTSIDE");
  std::string share = root.mkdir("share");
  root.write("share/in.txt", "inside");
  TavuServer s({"--path=" + share});
  ASSERT_TRUE(s.ready()) << s.err();
  // A path that leaves the share maps to no real path (403 "forbidden"); an absolute path is
  // a path inside the share like any other.
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/tavu/shared/../outside.txt", 403},
      {"/tavu/shared/%2e%2e/outside.txt", 403},
      {"/tavu/shared/..%2foutside.txt", 403},
      {"/tavu/shared/..%5coutside.txt", 403},
      {"/tavu/shared/%2e%2e%2f%2e%2e%2f" + root.path().substr(1) + "/outside.txt", 403},
      {"/tavu/shared/..\\outside.txt", 403},
      {"/tavu/shared/" + root.path() + "/outside.txt", 404},
      {"/tavu/shared//../outside.txt", 403},
      {"/tavu/shared/share/../../outside.txt", 403}};
  for (const Case& c : cases) {
    std::string raw = rawExchange(
        s.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.find("SECRET-OUTSIDE"), std::string::npos) << c.target << "\n" << raw;
    HttpReply r = parseReply(raw);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 403) EXPECT_EQ(r.body, kForbidden) << c.target;
  }
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/in.txt").body, "inside");
}

TEST(Gate, VirtualRootHasNoFile) {
  TempDir a, b;
  a.write("x.txt", "x");
  TavuServer s({"--path=" + a.path() + "|" + b.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = request(s.port(), "GET", "/tavu/shared/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kForbidden);
  std::string base = a.path().substr(a.path().rfind('/') + 1);
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/" + base + "/x.txt").body, "x");
}

TEST(Gate, ForgedAndExpiredTokens) {
  TempDir share, conf;
  share.write("a.txt", "x");
  std::string ini = conf.write("tavu.ini", "session.timeout = 1\nrule = ::|root:secret:rwd\n");
  TavuServer s({"--path=" + share.path(), "--file=" + ini});
  ASSERT_TRUE(s.ready()) << s.err();
  std::string cookie = loginCookie(s.port(), "root", "secret");
  ASSERT_FALSE(cookie.empty());
  std::string jwt = cookie.substr(cookie.find("JWT=") + 4);
  const std::string key = readFile(s.home() + "/.tavu/token.key");
  ASSERT_EQ(key.size(), 16u);
  long now = static_cast<long>(time(nullptr));
  auto claims = [](long exp) { return R"({"acc":"root","exp":)" + std::to_string(exp) + "}"; };

  std::string altered = jwt;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string what, token;
    int status;
  };
  const std::vector<Case> cases = {
      {"issued at login", jwt, 200},
      {"forged with the server's key", craftToken(claims(now + 60), key), 200},
      {"altered signature", altered, 401},
      {"another key", craftToken(claims(now + 60), std::string(16, 'k')), 401},
      {"alg none", craftToken(claims(now + 60), ""), 401},
      {"alg none, signed anyway", craftToken(claims(now + 60), key, "none"), 401},
      {"expired", craftToken(claims(now - 5), key), 401},
      // "exp" counts whole seconds; a fraction is no valid claim, even one still ahead.
      {"exp with a fraction",
       craftToken(R"({"acc":"root","exp":)" + std::to_string(now + 60) + ".5}", key), 401},
      {"unknown account",
       craftToken(R"({"acc":"bob","exp":)" + std::to_string(now + 60) + "}", key), 401},
  };
  for (auto& c : cases) {
    auto r = getWithCookie(s.port(), "/tavu/files?filepath=/", "Cookie: JWT=" + c.token);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) EXPECT_EQ(r.body, R"({"error":"invalid token"})") << c.what;
  }
  // Without a token the guest has no rights here at all; with one, root lists the share.
  auto guest = request(s.port(), "GET", "/tavu/files?filepath=/");
  EXPECT_EQ(guest.status, 200);
  EXPECT_EQ(guest.body.find("a.txt"), std::string::npos);
  EXPECT_NE(getWithCookie(s.port(), "/tavu/files?filepath=/", cookie).body.find("a.txt"),
            std::string::npos);
}

// A route's rule covers its path and the paths below it, never a longer name beside it.
TEST(Gate, NeighboursOfARouteAreNotThatRoute) {
  TempDir share;
  share.write("foo", "FOO-CONTENT");
  share.write("a.txt", "a");
  TavuServer s({"--path=" + share.path(), "--rule=::"});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // judged by the (empty) root mask like any path no route covers
      {"GET", "/tavu/sharedfoo", 403, kNoPrivilege},
      {"GET", "/tavu/filesX", 403, kNoPrivilege},
      {"GET", "/assets.css", 403, kNoPrivilege},
      {"POST", "/tavu/sessionX", 403, kNoPrivilege},
      {"GET", "/webdavX", 403, kNoPrivilege},
      // the routes themselves and the paths below them keep their rules
      {"GET", "/tavu/files/", 301, ""},
      {"GET", "/asset", 301, ""},
      {"POST", "/tavu/session/", 307, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(s.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body.find("FOO-CONTENT"), std::string::npos);
  }
  TavuServer open({"--path=" + share.path(), "--rule=::r"});
  ASSERT_TRUE(open.ready()) << open.err();
  auto r = request(open.port(), "GET", "/tavu/sharedfoo");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find("FOO-CONTENT"), std::string::npos);
  EXPECT_EQ(request(open.port(), "GET", "/tavu/shared/foo").body, "FOO-CONTENT");
}
