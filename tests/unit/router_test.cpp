/*
 * Builds a small routing table and checks what the router decides for a method, path and query,
 * without running a handler. Each row of the decision table goes through resolve(), and the kind
 * it expects picks which further field of the answer is compared. The path cleaning that turns an
 * unclean request path into a rooted one is checked on its own at the end.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace {

using tavu::http::Params;
using tavu::http::Request;
using tavu::http::Response;
using tavu::http::Router;
using Kind = Router::Decision::Kind;

// Fills the handler slot that add() asks for. The tests stop at the decision, so this body is
// never awaited.
boost::asio::awaitable<void> noop(Response&, Request&, const Params&) { co_return; }

// The shape of the program's own table: fixed paths and two catch-alls.
Router makeRouter() {
  Router r;
  // No route here uses PUT, and the cases rely on that: PUT on the exact path /tavu/files gives
  // 405, while PUT /TAVU/FILES gives 404 instead of a redirect.
  for (auto [m, p] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/"},
           {"POST", "/tavu/session"},
           {"DELETE", "/tavu/session"},
           {"GET", "/tavu/files"},
           {"DELETE", "/tavu/rmfiles"},
           {"GET", "/tavu/downloaddir/*dir"},
           {"POST", "/tavu/upload"},
           {"GET", "/asset/*filepath"},
       })
    r.add(m, p, noop);
  return r;
}

TEST(Router, Decisions) {
  // The meaning of extra follows kind. For Handle, an empty extra means that the parameters are
  // not compared; for NotFound it is not read at all.
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    Kind kind;
    int status;
    const char* extra;  // location, allow, or the catch-all value
  };
  // Redirects expect 301 for GET and HEAD and 307 for POST and DELETE, since 307 obliges the
  // client to repeat the same method and body. One redirect mends everything at once:
  // /x/../tavu/Files/ loses its dot segments, its capital and its last slash. Only the fixed part
  // of a catch-all route changes case, so /ASSET/Js/A.js keeps Js/A.js.
  const std::vector<Case> cases = {
      {"GET", "/tavu/files", "", Kind::Handle, 200, ""},
      {"GET", "/", "", Kind::Handle, 200, ""},
      {"GET", "/asset/js/a.js", "", Kind::Handle, 200, "/js/a.js"},
      {"GET", "/tavu/downloaddir/", "", Kind::Handle, 200, "/"},
      {"GET", "/tavu/downloaddir/a/b/", "", Kind::Handle, 200, "/a/b/"},
      // trailing slash, both directions, keeping the query
      {"GET", "/tavu/files/", "filepath=/", Kind::Redirect, 301, "/tavu/files?filepath=/"},
      {"GET", "/tavu/downloaddir", "", Kind::Redirect, 301, "/tavu/downloaddir/"},
      {"POST", "/tavu/upload/", "", Kind::Redirect, 307, "/tavu/upload"},
      // fixed path: letter case and unclean paths
      {"GET", "/TAVU/FILES", "", Kind::Redirect, 301, "/tavu/files"},
      {"GET", "//tavu//./files", "", Kind::Redirect, 301, "/tavu/files"},
      {"GET", "/x/../tavu/Files/", "", Kind::Redirect, 301, "/tavu/files"},
      {"GET", "/ASSET/Js/A.js", "", Kind::Redirect, 301, "/asset/Js/A.js"},
      {"DELETE", "/TAVU/rmfiles", "a=1", Kind::Redirect, 307, "/tavu/rmfiles?a=1"},
      // the redirect escapes what a Location cannot hold
      {"GET", "/Asset/a b", "", Kind::Redirect, 301, "/asset/a%20b"},
      // automatic OPTIONS and 405
      {"OPTIONS", "/tavu/session", "", Kind::Options, 200, "POST, DELETE, OPTIONS"},
      {"OPTIONS", "/tavu/files", "", Kind::Options, 200, "GET, OPTIONS"},
      {"PUT", "/tavu/files", "", Kind::MethodNotAllowed, 405, "GET, OPTIONS"},
      {"POST", "/tavu/files", "", Kind::MethodNotAllowed, 405, "GET, OPTIONS"},
      {"GET", "/tavu/session", "", Kind::MethodNotAllowed, 405, "POST, DELETE, OPTIONS"},
      // HEAD is decided as GET: handled, redirected with 301, refused with GET's Allow
      {"HEAD", "/", "", Kind::Handle, 200, ""},
      {"HEAD", "/asset/js/a.js", "", Kind::Handle, 200, "/js/a.js"},
      {"HEAD", "/tavu/files/", "x=1", Kind::Redirect, 301, "/tavu/files?x=1"},
      {"HEAD", "/TAVU/FILES", "", Kind::Redirect, 301, "/tavu/files"},
      {"HEAD", "/tavu/session", "", Kind::MethodNotAllowed, 405, "POST, DELETE, OPTIONS"},
      {"HEAD", "/tavu/upload", "", Kind::MethodNotAllowed, 405, "POST, OPTIONS"},
      {"HEAD", "/nothing", "", Kind::NotFound, 404, ""},
      // nothing fits
      {"GET", "/nothing", "", Kind::NotFound, 404, ""},
      {"OPTIONS", "/nothing", "", Kind::NotFound, 404, ""},
      {"PUT", "/TAVU/FILES", "", Kind::NotFound, 404, ""},  // PUT has no routes to fix towards
      {"CONNECT", "/x", "", Kind::NotFound, 404, ""},
  };
  Router r = makeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto d = r.resolve(c.method, c.path, c.query);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.status, c.status);
    switch (c.kind) {
      case Kind::Redirect:
        EXPECT_EQ(d.location, c.extra);
        break;
      case Kind::Options:
      case Kind::MethodNotAllowed:
        EXPECT_EQ(d.allow, c.extra);
        break;
      case Kind::Handle:
        if (*c.extra) {
          // This must stop the test on a mismatch, because the next line indexes the first
          // parameter. The value keeps its leading slash: /asset/js/a.js yields /js/a.js.
          ASSERT_EQ(d.params.size(), 1u);
          EXPECT_EQ(d.params[0].second, c.extra);
        }
        break;
      default:
        break;
    }
  }
}

// A ".." at the root stays there, so /a/../../b becomes /b. A final ".." leaves a directory, so
// /a/b/.. becomes /a/ with its slash.
TEST(Router, CleanRequestPath) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "/"},
      {"/", "/"},
      {"//a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"},
      {"/a/b/..", "/a/"},
      {"a", "/a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(tavu::http::cleanRequestPath(in), out) << in;
}

}  // namespace
