// The router's own answers as a client meets them on the running server: trailing-slash and
// fixed-path redirects that keep the query, automatic OPTIONS, 405 with Allow, 404; and the
// requests that carry no ordinary path.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavu_process.h"

using namespace tavutest;

namespace {

// The methods of an Allow header, whatever their order; the header must end in ", OPTIONS".
std::set<std::string> allowSet(const std::string& allow) {
  std::set<std::string> out;
  std::stringstream in(allow);
  for (std::string m; std::getline(in, m, ',');) {
    m.erase(0, m.find_first_not_of(' '));
    out.insert(m);
  }
  return out;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(RouterAnswers, RedirectsKeepTheQuery) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/tavu/files/", 301, "/tavu/files"},
      {"GET", "/tavu/files/?filepath=/a%20b&x=1", 301, "/tavu/files?filepath=/a%20b&x=1"},
      {"GET", "/TAVU/FILES", 301, "/tavu/files"},
      {"GET", "/TAVU/FILES?filepath=%2F", 301, "/tavu/files?filepath=%2F"},
      {"GET", "//tavu//./files", 301, "/tavu/files"},
      {"GET", "/x/../Tavu/Files/", 301, "/tavu/files"},
      {"GET", "/tavu/downloaddir", 301, "/tavu/downloaddir/"},
      {"GET", "/TAVU/DownloadDir/Some%20Dir?z", 301, "/tavu/downloaddir/Some%20Dir?z"},
      {"POST", "/tavu/upload/?folder=/", 307, "/tavu/upload?folder=/"},
      {"POST", "/TAVU/SESSION", 307, "/tavu/session"},
      {"DELETE", "/tavu/rmfiles/?filepath=/a", 307, "/tavu/rmfiles?filepath=/a"},
      {"DELETE", "/Tavu/Session", 307, "/tavu/session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = request(s.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("location").value_or("(none)"), c.location);
  }
}

TEST(RouterAnswers, OptionsMethodNotAllowedAndNotFound) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string method, target;
    int status;
    std::set<std::string> allow;  // empty: no Allow header
    std::string body;
  };
  const std::set<std::string> getOnly = {"GET", "OPTIONS"};
  const std::set<std::string> session = {"POST", "DELETE", "OPTIONS"};
  const std::vector<Case> cases = {
      {"OPTIONS", "/tavu/files", 200, getOnly, ""},
      {"OPTIONS", "/tavu/session", 200, session, ""},
      {"OPTIONS", "/tavu/downloaddir/a/b", 200, getOnly, ""},
      {"PUT", "/tavu/files", 405, getOnly, "Method Not Allowed"},
      {"DELETE", "/tavu/files", 405, getOnly, "Method Not Allowed"},
      {"PATCH", "/tavu/session", 405, session, "Method Not Allowed"},
      {"GET", "/tavu/session", 405, session, "Method Not Allowed"},
      {"POST", "/tavu/downloaddir/x", 405, getOnly, "Method Not Allowed"},
      // Methods are case-sensitive: "get" is a method without routes of its own.
      {"get", "/tavu/files", 405, getOnly, "Method Not Allowed"},
      {"GET", "/no/such/route", 404, {}, "404 page not found"},
      {"GET", "/tavu/session/", 404, {}, "404 page not found"},
      {"OPTIONS", "/tavu/files/", 404, {}, "404 page not found"},
      {"OPTIONS", "/no/such/route", 404, {}, "404 page not found"},
      {"PUT", "/TAVU/FILES", 404, {}, "404 page not found"},  // PUT has no route to fix towards
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = request(s.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    auto allow = r.header("allow");
    if (c.allow.empty()) {
      EXPECT_FALSE(allow.has_value()) << *allow;
      continue;
    }
    ASSERT_TRUE(allow.has_value());
    EXPECT_TRUE(endsWith(*allow, ", OPTIONS")) << *allow;
    EXPECT_EQ(allowSet(*allow), c.allow) << *allow;
    EXPECT_EQ(countOf(*allow, "OPTIONS"), 1) << *allow;
  }

  // HEAD is answered as GET: where GET has no route, the same 405 with the same Allow, but
  // without a body.
  std::string raw =
      rawExchange(s.port(), "HEAD /tavu/session HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  HttpReply head = parseReply(raw);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(allowSet(head.header("allow").value_or("")), session);
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// A CONNECT with a host:port target names no path; it is answered like any path without a
// route, and the server goes on.
TEST(RouterAnswers, ConnectToAnAuthority) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  HttpReply r = parseReply(rawExchange(
      s.port(),
      "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(request(s.port(), "GET", "/tavu/files/").status, 301);
}

// Requests the server cannot take answer with a plain status text and close the connection,
// saying so once.
TEST(RouterAnswers, MalformedRequestsCloseOnce) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  for (std::string req : {"GET /x HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    SCOPED_TRACE(req);
    HttpReply r = parseReply(rawExchange(s.port(), req));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_EQ(countOf(r.raw, "Connection: close"), 1) << r.raw;
  }
}

}  // namespace
