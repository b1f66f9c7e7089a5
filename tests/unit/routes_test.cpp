// The route table: which entry's access rule judges a request, and what reaches the router.
#include "api/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.h"

namespace {

using tavu::Access;
using tavu::Decode;
using tavu::routeTable;
using tavu::TargetFrom;
using Kind = tavu::http::Router::Decision::Kind;

TEST(Routes, EachPathIsJudgedByItsRoutesRule) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // "" when no entry covers the path (the root's mask judges it)
    Access access;
    TargetFrom from;
    const char* field;
    Decode decode;
  };
  const Access P = Access::Public, S = Access::Session, M = Access::Masked;
  const TargetFrom R = TargetFrom::Root, F = TargetFrom::Field, Rest = TargetFrom::PathRest,
                   Zip = TargetFrom::PathRestLessZip, Dav = TargetFrom::DavPath,
                   Meta = TargetFrom::UploadMetadata, Rec = TargetFrom::UploadRecord,
                   Share = TargetFrom::Share;
  const Decode A = Decode::AsParsed, D = Decode::Again;
  const std::vector<Case> cases = {
      // pages: the path exactly
      {"GET", "/", "/", P, R, "", A},
      {"GET", "/contact", "/contact", P, R, "", A},
      {"GET", "/donate", "/donate", P, R, "", A},
      {"GET", "/contact/x", "", M, R, "", A},
      {"GET", "/contact/", "", M, R, "", A},
      {"GET", "/x/contact", "", M, R, "", A},
      {"GET", "//", "", M, R, "", A},
      // login and logout, any method, and below
      {"POST", "/tavu/session", "/tavu/session", P, R, "", A},
      {"DELETE", "/tavu/session", "/tavu/session", P, R, "", A},
      {"PUT", "/tavu/session", "/tavu/session", P, R, "", A},
      {"POST", "/tavu/session/", "/tavu/session", P, R, "", A},
      {"POST", "/tavu/sessionX", "", M, R, "", A},
      {"POST", "/TAVU/SESSION", "", M, R, "", A},
      // assets: the catch-all and its prefix
      {"GET", "/asset/js/a.js", "/asset/*filepath", P, R, "", A},
      {"GET", "/asset", "/asset/*filepath", P, R, "", A},
      {"GET", "/assets.css", "", M, R, "", A},
      // listing and search judge entries themselves
      {"GET", "/tavu/files", "/tavu/files", S, R, "", A},
      {"GET", "/tavu/files/", "/tavu/files", S, R, "", A},
      {"PUT", "/tavu/files", "/tavu/files", S, R, "", A},
      {"GET", "/tavu/filesX", "", M, R, "", A},
      {"GET", "/tavu/search", "/tavu/search", S, R, "", A},
      {"GET", "/tavu/searchy", "", M, R, "", A},
      // masked by a field
      {"DELETE", "/tavu/rmfiles", "/tavu/rmfiles", M, F, "filepath", D},
      {"POST", "/tavu/rmfiles", "/tavu/rmfiles", M, F, "filepath", D},
      {"DELETE", "/tavu/rmfiles/", "/tavu/rmfiles", M, F, "filepath", D},
      {"DELETE", "/tavu/rmfilesX", "", M, R, "", A},
      {"POST", "/tavu/newdir", "/tavu/newdir", M, F, "filepath", D},
      {"POST", "/tavu/newtext", "/tavu/newtext", M, F, "filepath", D},
      {"POST", "/tavu/updatetext", "/tavu/updatetext", M, F, "filepath", D},
      {"POST", "/tavu/rename", "/tavu/rename", M, F, "old", D},
      {"POST", "/tavu/upload", "/tavu/upload", M, F, "folder", D},
      {"POST", "/tavu/uploads", "", M, R, "", A},
      {"POST", "/tavu/move", "/tavu/move", M, F, "from", D},
      {"POST", "/tavu/copy", "/tavu/copy", M, F, "from", D},
      {"POST", "/tavu/downloadfiles", "/tavu/downloadfiles", M, F, "files", D},
      {"POST", "/tavu/moves", "", M, R, "", A},
      {"GET", "/tavu/exist", "/tavu/exist", M, F, "file", A},
      {"GET", "/tavu/preview", "/tavu/preview", M, F, "file", A},
      {"GET", "/tavu/preview/x", "/tavu/preview", M, F, "file", A},
      // masked by the path
      {"GET", "/tavu/downloaddir/docs.zip", "/tavu/downloaddir/*dir", M, Zip, "", A},
      {"GET", "/tavu/downloaddir", "/tavu/downloaddir/*dir", M, Zip, "", A},
      {"GET", "/tavu/downloaddirX.zip", "", M, R, "", A},
      {"GET", "/tavu/shared/docs/a.txt", "/tavu/shared", M, Rest, "", A},
      {"POST", "/tavu/shared/docs/a.txt", "/tavu/shared", M, Rest, "", A},
      {"GET", "/tavu/shared", "/tavu/shared", M, Rest, "", A},
      {"GET", "/tavu/sharedfoo", "", M, R, "", A},
      // resumable uploads: the creation by its metadata, an upload by its record; OPTIONS, and
      // methods of no entry, before authentication (the router answers those)
      {"OPTIONS", "/tavu/tus/", "/tavu/tus/*id", P, R, "", A},
      {"POST", "/tavu/tus/", "/tavu/tus/*id", M, Meta, "", A},
      {"POST", "/tavu/tus", "/tavu/tus/*id", M, Meta, "", A},
      {"HEAD", "/tavu/tus/abc", "/tavu/tus/*id", M, Rec, "", A},
      {"GET", "/tavu/tus/abc", "/tavu/tus/*id", M, Rec, "", A},
      {"PATCH", "/tavu/tus/abc", "/tavu/tus/*id", M, Rec, "", A},
      {"DELETE", "/tavu/tus/abc", "/tavu/tus/*id", M, Rec, "", A},
      {"PUT", "/tavu/tus/abc", "/tavu/tus/*id", P, R, "", A},
      {"PATCH", "/tavu/tusX", "", M, R, "", A},
      // share links: made and ended for a named account's own, served by the link itself
      {"POST", "/tavu/shares", "/tavu/shares", M, F, "path", D},
      {"GET", "/tavu/shares", "/tavu/shares", S, R, "", A},
      {"DELETE", "/tavu/shares", "/tavu/shares", S, R, "", A},
      {"GET", "/tavu/sharesX", "", M, R, "", A},
      {"GET", "/s/tok/a/b.txt", "/s/*share", M, Share, "", A},
      {"HEAD", "/s/tok", "/s/*share", M, Share, "", A},
      {"POST", "/s/tok/", "/s/*share", M, Share, "", A},
      {"GET", "/s", "/s/*share", M, Share, "", A},
      {"GET", "/sx", "", M, R, "", A},
      // WebDAV: every method, the prefix and below only; OPTIONS before authentication
      {"PROPFIND", "/webdav/a/b", "/webdav", M, Dav, "", A},
      {"MKCOL", "/webdav", "/webdav", M, Dav, "", A},
      {"GET", "/webdav/", "/webdav", M, Dav, "", A},
      {"HEAD", "/webdav/a", "/webdav", M, Dav, "", A},
      {"FOO", "/webdav/a", "/webdav", M, Dav, "", A},
      {"OPTIONS", "/webdav/a", "/webdav", P, Dav, "", A},
      {"GET", "/webdavX", "", M, R, "", A},
      // HEAD: the rule of GET wherever GET is routed
      {"HEAD", "/", "/", P, R, "", A},
      {"HEAD", "/asset/js/a.js", "/asset/*filepath", P, R, "", A},
      {"HEAD", "/tavu/files", "/tavu/files", S, R, "", A},
      {"HEAD", "/tavu/preview", "/tavu/preview", M, F, "file", A},
      {"HEAD", "/tavu/downloaddir/docs.zip", "/tavu/downloaddir/*dir", M, Zip, "", A},
      {"HEAD", "/tavu/shared/docs/a.txt", "/tavu/shared", M, Rest, "", A},
      {"HEAD", "/tavu/session", "/tavu/session", P, R, "", A},
      {"HEAD", "/nothing", "", M, R, "", A},
      // nothing else
      {"GET", "/nothing", "", M, R, "", A},
      {"GET", "/tavu/", "", M, R, "", A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const tavu::RouteEntry* e = routeTable().find(c.method, c.path);
    const tavu::AccessRule& rule = e ? e->rule : tavu::kMaskedByRoot;
    EXPECT_EQ(e ? e->pattern : std::string(), c.pattern);
    EXPECT_EQ(rule.access, c.access);
    EXPECT_EQ(rule.from, c.from);
    EXPECT_EQ(std::string(rule.field), c.field);
    if (c.from == TargetFrom::Field) EXPECT_EQ(rule.decode, c.decode);
  }
}

// Each WebDAV method's rule: what the mask must allow, how the Destination is judged, and
// which methods act on a link itself or take the resource away (a folder holding the server's
// state folder is refused to them).
TEST(Routes, WebdavMethodsCarryTheirRules) {
  using tavu::FinalLink;
  using tavu::Need;
  using tavu::Pairing;
  struct Case {
    const char* method;
    Need need;
    Pairing pairing;
    FinalLink finalLink;
    bool takesAway;
  };
  const FinalLink F = FinalLink::Follow, E = FinalLink::AsEntry;
  const std::vector<Case> cases = {
      {"OPTIONS", Need::Nothing, Pairing::None, F, false},
      {"GET", Need::Read, Pairing::None, F, false},
      {"HEAD", Need::Read, Pairing::None, F, false},
      {"POST", Need::Write, Pairing::None, F, false},
      {"PUT", Need::Write, Pairing::None, E, false},
      {"DELETE", Need::Delete, Pairing::None, E, true},
      {"MKCOL", Need::Write, Pairing::None, F, false},
      {"COPY", Need::Read, Pairing::Copy, F, false},
      {"MOVE", Need::Write, Pairing::Move, E, true},
      {"PROPFIND", Need::Read, Pairing::None, F, false},
      {"PROPPATCH", Need::Write, Pairing::None, F, false},
      {"LOCK", Need::Write, Pairing::None, F, false},
      {"UNLOCK", Need::Nothing, Pairing::None, F, false},
      {"REPORT", Need::Nothing, Pairing::None, F, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const tavu::RouteEntry* e = routeTable().find(c.method, "/webdav/x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rule.auth, tavu::Auth::Basic);
    EXPECT_EQ(e->servedBy, tavu::ServedBy::Gate);
    EXPECT_EQ(e->rule.need, c.need);
    EXPECT_EQ(e->rule.pairing, c.pairing);
    if (c.pairing != Pairing::None) EXPECT_EQ(e->rule.destinationFrom, TargetFrom::DavDestination);
    EXPECT_EQ(e->rule.finalLink, c.finalLink);
    EXPECT_EQ(e->rule.takesAway, c.takesAway);
  }
  // The API's own removal and rename take their entry away as well.
  EXPECT_TRUE(routeTable().find("DELETE", "/tavu/rmfiles")->rule.takesAway);
  EXPECT_TRUE(routeTable().find("POST", "/tavu/rename")->rule.takesAway);
  EXPECT_FALSE(routeTable().find("POST", "/tavu/newdir")->rule.takesAway);
}

// The routes of many entries at once: each value of their field is judged, a move and a copy
// with the folder `to`, and their bodies are bounded.
TEST(Routes, BulkRoutesJudgeEveryEntry) {
  using tavu::FinalLink;
  using tavu::Need;
  using tavu::Pairing;
  struct Case {
    const char* path;
    Need need;
    Pairing pairing;
    FinalLink finalLink;
    bool takesAway;
  };
  const std::vector<Case> cases = {
      {"/tavu/move", Need::Nothing, Pairing::Move, FinalLink::AsEntry, true},
      {"/tavu/copy", Need::Read, Pairing::Copy, FinalLink::Follow, false},
      {"/tavu/downloadfiles", Need::Read, Pairing::None, FinalLink::Follow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const tavu::RouteEntry* e = routeTable().find("POST", c.path);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->rule.everyValue);
    EXPECT_EQ(e->rule.need, c.need);
    EXPECT_EQ(e->rule.pairing, c.pairing);
    EXPECT_EQ(e->rule.finalLink, c.finalLink);
    EXPECT_EQ(e->rule.takesAway, c.takesAway);
    if (c.pairing != Pairing::None) {
      EXPECT_EQ(e->rule.destinationFrom, TargetFrom::Field);
      EXPECT_EQ(std::string(e->rule.destinationField), "to");
    }
    EXPECT_EQ(e->bodyLimit, tavu::kEntryListLimit);
    EXPECT_EQ(routeTable().find("GET", c.path), e);  // no other method has the path
  }
}

// Every request on an upload needs the write right on its folder; the gate answers them all.
TEST(Routes, ResumableUploadMethodsCarryTheirRules) {
  for (const char* method : {"OPTIONS", "POST", "HEAD", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    const tavu::RouteEntry* e = routeTable().find(method, "/tavu/tus/x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->servedBy, tavu::ServedBy::Gate);
    EXPECT_EQ(e->rule.auth, tavu::Auth::Session);
    EXPECT_EQ(e->rule.need,
              std::string_view(method) == "OPTIONS" ? tavu::Need::ByMethod : tavu::Need::Write);
    // The data of a creation or a PATCH may be as large as an upload.
    const bool data = std::string_view(method) == "POST" || std::string_view(method) == "PATCH";
    EXPECT_EQ(e->bodyLimit, data ? 0u : tavu::kShortFormLimit);
  }
}

// Share links: the API is for named accounts only, and what a link serves is judged by the
// link (its password cookie for reading, the link alone for the password form).
TEST(Routes, ShareLinkRoutesCarryTheirRules) {
  using tavu::Auth;
  using tavu::Need;
  for (const char* method : {"POST", "GET", "DELETE"}) {
    SCOPED_TRACE(method);
    const tavu::RouteEntry* e = routeTable().find(method, "/tavu/shares");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->rule.namedOnly);
    EXPECT_EQ(e->rule.auth, Auth::Session);
    EXPECT_EQ(e->servedBy, tavu::ServedBy::Router);
  }
  EXPECT_EQ(routeTable().find("POST", "/tavu/shares")->rule.need, Need::Read);
  EXPECT_GT(routeTable().find("POST", "/tavu/shares")->bodyLimit, 0u);
  struct Case {
    const char* method;
    Need need;
  };
  for (const Case& c :
       {Case{"GET", Need::Read}, Case{"HEAD", Need::Read}, Case{"POST", Need::Nothing}}) {
    SCOPED_TRACE(c.method);
    const tavu::RouteEntry* e = routeTable().find(c.method, "/s/tok/x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rule.auth, Auth::ShareToken);
    EXPECT_EQ(e->rule.need, c.need);
    EXPECT_EQ(e->servedBy, tavu::ServedBy::Gate);
    EXPECT_FALSE(e->rule.namedOnly);
  }
  EXPECT_FALSE(routeTable().find("GET", "/tavu/files")->rule.namedOnly);
}

// An entry's own method wins over an earlier entry of the same path for another method.
TEST(Routes, MethodPicksBetweenEntriesOfOnePath) {
  // Satisfies the entry's handler; find() never calls it.
  auto noop = [](tavu::http::Response&, tavu::http::Request&,
                 const tavu::http::Params&) -> boost::asio::awaitable<void> { co_return; };
  // The order matters for methods that neither entry names: PUT takes the rule of the first entry,
  // here the public one. With the two swapped it would be masked. POST finds its own entry
  // although it comes second, and also for "/x/" below the path.
  tavu::RouteTable t({
      {"GET", "/x", tavu::kPublic, noop},
      {"POST", "/x", tavu::maskedByField("f", Decode::Again), noop},
  });
  EXPECT_EQ(t.find("GET", "/x")->rule.access, Access::Public);
  EXPECT_EQ(t.find("POST", "/x")->rule.access, Access::Masked);
  EXPECT_EQ(t.find("POST", "/x/")->rule.access, Access::Masked);
  EXPECT_EQ(t.find("PUT", "/x")->rule.access, Access::Public);  // the first of the path
}

// Only entries with a handler reach the router, in table order; the gate's own spaces never.
TEST(Routes, RouterGetsTheRoutesWithHandlersInOrder) {
  tavu::http::Router router;
  tavu::registerRoutes(router);
  struct Case {
    const char* method;
    const char* path;
    Kind kind;
    const char* allow;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/tavu/session", Kind::Options, "POST, DELETE, OPTIONS"},
      {"PUT", "/tavu/files", Kind::MethodNotAllowed, "GET, OPTIONS"},
      {"GET", "/tavu/downloaddir/a.zip", Kind::Handle, ""},
      {"GET", "/tavu/exist", Kind::Handle, ""},
      {"GET", "/tavu/shared/a.txt", Kind::NotFound, ""},
      {"OPTIONS", "/tavu/shared/a.txt", Kind::NotFound, ""},
      {"PROPFIND", "/webdav/", Kind::NotFound, ""},
      // HEAD is decided as GET, redirects and refusals included
      {"HEAD", "/", Kind::Handle, ""},
      {"HEAD", "/tavu/downloaddir/a.zip", Kind::Handle, ""},
      {"HEAD", "/asset/css/a.css", Kind::Handle, ""},
      {"HEAD", "/tavu/files/", Kind::Redirect, ""},
      {"HEAD", "/tavu/session", Kind::MethodNotAllowed, "POST, DELETE, OPTIONS"},
      {"HEAD", "/tavu/shared/a.txt", Kind::NotFound, ""},
      {"OPTIONS", "/tavu/shares", Kind::Options, "POST, GET, DELETE, OPTIONS"},
      {"GET", "/s/tok/a.txt", Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto d = router.resolve(c.method, c.path, "");
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.allow, c.allow);
  }
}

}  // namespace
