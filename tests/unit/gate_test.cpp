// The gate's decisions for representative requests, and the target it hands to the handlers.
#include "api/gate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/share_links.h"
#include "access/token.h"
#include "api/handlers.h"
#include "fake_body.h"
#include "http/request.h"
#include "http/router.h"
#include "paths/mul_path_mgr.h"
#include "tavu_process.h"
#include "tus/upload_store.h"
#include "tus_client.h"

namespace {

namespace asio = boost::asio;
using tavu::filterRouter;
using tavu::http::Headers;
using tavu::http::Request;
using Kind = filterRouter::Verdict::Kind;

// decide() declares each non-empty body as this type, so fields such as filepath=x arrive the way
// an HTML form posts them.
constexpr const char* kFormType = "application/x-www-form-urlencoded";

class GateDecisions : public ::testing::Test {
 protected:
  // The folders exist before the share is handed to the path manager. A failed ASSERT here makes
  // GoogleTest skip the test body, so no verdict is compared under half-loaded rules.
  void SetUp() override {
    share_.mkdir("docs");
    share_.mkdir("secret");
    ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({share_.path()}));
    // The guest may read and write the root, only read docs, nothing in secret.
    tavu::authority().clear();
    // The text ends in pairs of path and mask: docs gets r and secret gets an empty mask. A folder
    // without a pair, such as x in the table below, falls back to the root's rw.
    ASSERT_TRUE(tavu::authority().parseAccessRules("::rw:docs:r:secret:"));
    tavu::addressLists().clear();
  }
  // Two of the tests leave an allow list that refuses the loopback peer; without this it would
  // reach later tests that do not clear the lists themselves.
  void TearDown() override {
    tavu::addressLists().clear();
    tavu::authority() = tavu::Authority();
  }

  struct Outcome {
    Kind kind;
    std::string entry;  // the pattern of the entry that judged it, "" for none
    std::optional<tavu::http::JudgedTarget> judged;
    std::optional<std::string> handlerPath;  // judgedPath()
    std::vector<std::string> moreTops;       // of the targets after the first
    std::optional<tavu::http::JudgedTarget> destination;
  };

  Outcome decide(const std::string& method, const std::string& target, std::string body = {},
                 std::string cookie = {}, const tavu::RouteTable& table = tavu::routeTable(),
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string path = target.substr(0, target.find('?'));
    std::string query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
    Headers headers;
    if (!body.empty()) {
      headers.add("Content-Type", kFormType);
      headers.add("Content-Length", std::to_string(body.size()));
    }
    if (!cookie.empty()) headers.add("Cookie", cookie);
    for (const auto& [name, value] : extra) headers.add(name, value);
    tavutest::StringBody source(body, 7);
    asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
    Request req(method, target, path, query, std::move(headers), peer, false, &source);
    filterRouter gate(router_, table);
    filterRouter::Verdict v = tavutest::runAwait(gate.decide(req));
    std::vector<std::string> moreTops;
    for (const tavu::http::JudgedTarget& t : req.judgedMore) moreTops.push_back(t.top);
    return {v.kind,     v.entry ? v.entry->pattern : std::string(),
            req.judged, tavu::judgedPath(req),
            moreTops,   req.judgedDestination};
  }

  tavutest::TempDir share_;
  tavu::http::Router router_;
};

TEST_F(GateDecisions, Table) {
  struct Case {
    std::string method, target, body, cookie;
    Kind kind;
    std::string entry;
    std::optional<std::string> top;  // the top path judged; nullopt when no mask was looked up
  };
  const std::string bad = "JWT=abc";
  const std::vector<Case> cases = {
      // public: no token check, no mask
      {"GET", "/", "", bad, Kind::ToRouter, "/", std::nullopt},
      {"GET", "/contact", "", bad, Kind::ToRouter, "/contact", std::nullopt},
      {"GET", "/asset/js/a.js", "", bad, Kind::ToRouter, "/asset/*filepath", std::nullopt},
      {"POST", "/tavu/session", "", bad, Kind::ToRouter, "/tavu/session", std::nullopt},
      // WebDAV: Basic authentication (no named accounts: the guest), then the method's rule
      {"PROPFIND", "/webdav/x", "", bad, Kind::ByGate, "/webdav", "x"},
      {"OPTIONS", "/webdav/secret", "", "", Kind::ByGate, "/webdav", std::nullopt},
      {"PROPFIND", "/webdav/secret", "", "", Kind::NoPrivilege, "/webdav", "secret"},
      {"PUT", "/webdav/docs/a.txt", "", "", Kind::NoPrivilege, "/webdav", "docs"},
      {"PUT", "/webdav/a.txt", "", "", Kind::ByGate, "/webdav", "a.txt"},
      {"DELETE", "/webdav/a.txt", "", "", Kind::NoPrivilege, "/webdav", "a.txt"},  // root RW
      {"UNLOCK", "/webdav/secret", "", "", Kind::ByGate, "/webdav", "secret"},
      {"FOO", "/webdav/secret", "", "", Kind::ByGate, "/webdav", "secret"},
      // an invalid token is answered before any mask, wherever the guest could pass
      {"GET", "/tavu/files", "", bad, Kind::InvalidToken, "/tavu/files", std::nullopt},
      {"GET", "/tavu/exist?file=docs/a", "", bad, Kind::InvalidToken, "/tavu/exist", std::nullopt},
      {"GET", "/contact/x", "", bad, Kind::InvalidToken, "", std::nullopt},
      {"GET", "/tavu/files", "", "JWT=", Kind::ToRouter, "/tavu/files", std::nullopt},
      // session only
      {"GET", "/tavu/search?str=a", "", "", Kind::ToRouter, "/tavu/search", std::nullopt},
      // neighbours of a route are unrouted paths, judged by the root's mask
      {"GET", "/tavu/filesX", "", "", Kind::ToRouter, "", "/"},
      {"GET", "/assetX", "", "", Kind::ToRouter, "", "/"},
      {"DELETE", "/webdavX", "", "", Kind::NoPrivilege, "", "/"},  // root mask RW
      {"GET", "/contact/x", "", "", Kind::ToRouter, "", "/"},
      // fields, decoded as the route says
      {"DELETE", "/tavu/rmfiles?filepath=docs%252Fa.txt", "", "", Kind::NoPrivilege,
       "/tavu/rmfiles", "docs"},
      {"POST", "/tavu/newdir", "filepath=docs%255Cx", "", Kind::NoPrivilege, "/tavu/newdir",
       "docs"},
      {"POST", "/tavu/newdir", "filepath=%252Fsecret%252Fx", "", Kind::NoPrivilege, "/tavu/newdir",
       "secret"},
      {"POST", "/tavu/newdir", "filepath=x", "", Kind::ToRouter, "/tavu/newdir", "x"},
      {"POST", "/tavu/upload?folder=docs", "", "", Kind::NoPrivilege, "/tavu/upload", "docs"},
      {"POST", "/tavu/rename", "old=%25zz&new=b", "", Kind::ToRouter, "/tavu/rename", "/"},
      // a rename judges the new name too: a top-level entry renamed takes the new name's rule,
      // and leaves its own only with the delete right there
      {"POST", "/tavu/rename", "old=x&new=docs", "", Kind::NoPrivilege, "/tavu/rename", "x"},
      {"POST", "/tavu/rename", "old=x&new=y", "", Kind::NoPrivilege, "/tavu/rename", "x"},
      {"POST", "/tavu/rename", "old=x&new=a%252Fb", "", Kind::ToRouter, "/tavu/rename", "x"},
      {"GET", "/tavu/exist?file=secret/x", "", "", Kind::NoPrivilege, "/tavu/exist", "secret"},
      {"GET", "/tavu/exist?file=docs%252Fx", "", "", Kind::ToRouter, "/tavu/exist", "docs%2Fx"},
      {"GET", "/tavu/preview?file=secret/a.png", "", "", Kind::NoPrivilege, "/tavu/preview",
       "secret"},
      // the method rule: other methods are the router's business
      {"PUT", "/tavu/rmfiles?filepath=secret", "", "", Kind::ToRouter, "/tavu/rmfiles", "secret"},
      {"POST", "/tavu/rmfiles?filepath=docs", "", "", Kind::NoPrivilege, "/tavu/rmfiles", "docs"},
      // paths
      {"GET", "/tavu/downloaddir/secret.zip", "", "", Kind::NoPrivilege, "/tavu/downloaddir/*dir",
       "secret"},
      {"GET", "/tavu/downloaddir/docs", "", "", Kind::ToRouter, "/tavu/downloaddir/*dir", "docs"},
      {"GET", "/tavu/downloaddir/.zip", "", "", Kind::ToRouter, "/tavu/downloaddir/*dir", "/"},
      {"GET", "/tavu/downloaddir", "", "", Kind::ToRouter, "/tavu/downloaddir/*dir", "/"},
      // shared downloads: the gate answers GET itself
      {"GET", "/tavu/shared/docs/a.txt", "", "", Kind::ByGate, "/tavu/shared", "docs"},
      {"GET", "/tavu/shared/secret/a.txt", "", "", Kind::NoPrivilege, "/tavu/shared", "secret"},
      {"GET", "/tavu/shared/docs/../secret/a", "", "", Kind::NoPrivilege, "/tavu/shared", "secret"},
      {"POST", "/tavu/shared/docs/a.txt", "", "", Kind::NoPrivilege, "/tavu/shared", "docs"},
      // HEAD is judged and answered as GET
      {"HEAD", "/tavu/shared/secret/a.txt", "", "", Kind::NoPrivilege, "/tavu/shared", "secret"},
      {"HEAD", "/tavu/shared/docs/a.txt", "", "", Kind::ByGate, "/tavu/shared", "docs"},
      {"HEAD", "/tavu/downloaddir/secret.zip", "", "", Kind::NoPrivilege, "/tavu/downloaddir/*dir",
       "secret"},
      {"HEAD", "/", "", bad, Kind::ToRouter, "/", std::nullopt},
      {"HEAD", "/tavu/files", "", bad, Kind::InvalidToken, "/tavu/files", std::nullopt},
      {"HEAD", "/webdav/x", "", bad, Kind::ByGate, "/webdav", "x"},
      {"HEAD", "/webdav/secret/a", "", bad, Kind::NoPrivilege, "/webdav", "secret"},
      {"GET", "/tavu/sharedfoo", "", "", Kind::ToRouter, "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body + " " + c.cookie);
    Outcome o = decide(c.method, c.target, c.body, c.cookie);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.entry, c.entry);
    ASSERT_EQ(o.judged.has_value(), c.top.has_value());
    if (c.top) EXPECT_EQ(o.judged->top, *c.top);
  }
}

TEST_F(GateDecisions, AddressCheckComesFirst) {
  ASSERT_TRUE(tavu::parseAllowAddresses("10.9.9.9"));
  for (std::string path : {"/", "/asset/x.css", "/tavu/session", "/webdav/a", "/tavu/files",
                           "/tavu/shared/docs/a.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(decide("GET", path, "", "JWT=abc").kind, Kind::RefuseAddress);
  }
}

// Handlers read the very text the gate judged, never the field again.
TEST_F(GateDecisions, HandlersGetTheJudgedTarget) {
  struct Case {
    std::string method, target, body;
    std::string path;                        // the judged path
    std::optional<std::string> handlerPath;  // what judgedPath() gives the handler
  };
  // newdir decodes twice: a%252Fb+c gives a%2Fb c, then a/b c. In the rmfiles row a%2500 ends as a
  // and a NUL byte, which needs the string constructor with a length. An absent field and an
  // undecodable one both have an empty path, but the handler gets nullopt for the second, so it
  // cannot mistake a broken field for the root.
  const std::vector<Case> cases = {
      {"POST", "/tavu/newdir", "filepath=a%252Fb+c", "a/b c", "a/b c"},
      {"POST", "/tavu/newdir", "", "", ""},  // absent: the root, usable
      {"POST", "/tavu/rename", "old=%25zz", "", std::nullopt},
      {"DELETE", "/tavu/rmfiles?filepath=a%2500", "", std::string("a\0", 2), std::nullopt},
      {"GET", "/tavu/exist?file=docs%252Fx", "", "docs%2Fx", "docs%2Fx"},
      {"GET", "/tavu/downloaddir/docs/in.zip", "", "/docs/in", "/docs/in"},
      {"GET", "/tavu/shared/docs/a.txt", "", "/docs/a.txt", "/docs/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Outcome o = decide(c.method, c.target, c.body);
    ASSERT_TRUE(o.judged);
    EXPECT_EQ(o.judged->path, c.path);
    EXPECT_EQ(o.handlerPath, c.handlerPath);
  }
  // Without the gate there is nothing to act on.
  Request bare("POST", "/tavu/newdir", "/tavu/newdir", "", {}, {}, false, nullptr);
  // decide() never ran, so the request carries no target; nullopt keeps this apart from the empty
  // string, which means the root.
  EXPECT_EQ(tavu::judgedPath(bare), std::nullopt);
}

// Resumable uploads: a creation is judged on its metadata's folder, with the delete right too
// for a replacement; a request on an upload on its record's folder, and only for its owner.
TEST_F(GateDecisions, ResumableUploads) {
  auto folderMeta = [](const std::string& folder, bool overwrite) {
    std::string meta = "filename YS50eHQ=,folder " + tavutest::base64(folder);
    return overwrite ? meta + ",overwrite MQ==" : meta;
  };
  tavu::tus::UploadStore& store = tavu::tus::uploadStore();
  auto record = [&](const std::string& folder, bool overwrite, const std::string& address) {
    tavu::tus::UploadRecord r;
    r.address = address;
    r.folder = folder;
    r.dirPath = share_.path();
    r.name = "a.txt";
    r.temp = ".tavu-tus-0.part";
    r.length = 10;
    r.overwrite = overwrite;
    EXPECT_EQ(store.add(r, std::time(nullptr)), tavu::tus::UploadStore::Added::Added);
    return "/tavu/tus/" + r.id;
  };
  const std::string mine = record("/", false, "127.0.0.1");
  const std::string inDocs = record("docs", false, "127.0.0.1");
  const std::string replacing = record("/", true, "127.0.0.1");
  const std::string elsewhere = record("/", false, "127.0.0.2");
  struct Case {
    std::string method, target, metadata;
    Kind kind;
    std::optional<std::string> top;
  };
  const std::string pattern = "/tavu/tus/*id";
  const std::vector<Case> cases = {
      {"OPTIONS", "/tavu/tus/", "", Kind::ByGate, std::nullopt},
      {"POST", "/tavu/tus/", folderMeta("/", false), Kind::ByGate, "/"},
      {"POST", "/tavu/tus", folderMeta("pub", false), Kind::ByGate, "pub"},
      {"POST", "/tavu/tus/", folderMeta("docs", false), Kind::NoPrivilege, "docs"},
      {"POST", "/tavu/tus/", folderMeta("/secret/x", false), Kind::NoPrivilege, "secret"},
      {"POST", "/tavu/tus/", folderMeta("/", true), Kind::NoPrivilege, "/"},  // RW, no D
      {"POST", "/tavu/tus/", "folder !!", Kind::ByGate, "/"},  // the handler refuses it
      {"HEAD", mine, "", Kind::ByGate, "/"},
      {"PATCH", mine, "", Kind::ByGate, "/"},
      {"DELETE", mine, "", Kind::ByGate, "/"},
      {"PATCH", inDocs, "", Kind::NoPrivilege, "docs"},
      {"HEAD", inDocs, "", Kind::NoPrivilege, "docs"},
      {"PATCH", replacing, "", Kind::NoPrivilege, "/"},
      {"PATCH", elsewhere, "", Kind::Hidden, "/"},
      {"DELETE", elsewhere, "", Kind::Hidden, "/"},
      {"PATCH", "/tavu/tus/" + std::string(32, '0'), "", Kind::Hidden, "/"},
      {"PATCH", "/tavu/tus/", "", Kind::Hidden, "/"},
      {"PATCH", mine + "/x", "", Kind::Hidden, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.metadata);
    std::vector<std::pair<std::string, std::string>> extra;
    if (!c.metadata.empty()) extra.emplace_back("Upload-Metadata", c.metadata);
    Outcome o = decide(c.method, c.target, "", "", tavu::routeTable(), extra);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.entry, pattern);
    ASSERT_EQ(o.judged.has_value(), c.top.has_value());
    if (c.top) EXPECT_EQ(o.judged->top, *c.top);
  }
  store.reset();
}

// Share links: the link names the account whose rights it lends and the entry it reaches; the
// API that makes them is for named accounts.
TEST_F(GateDecisions, ShareLinks) {
  share_.write("docs/a.txt", "a");
  share_.write("docs/sub/b.txt", "b");
  share_.write("secret/s.txt", "s");
  tavu::authority().clear();
  ASSERT_TRUE(tavu::authority().parseAccessRules("::r:secret:|anna:pw:rwd:docs:r"));
  tavu::setTokenKey(std::string(16, 'k'));
  tavu::ShareLinks& links = tavu::shareLinks();
  links.reset();
  const int64_t now = tavu::shareClockMs(), later = now + 3600 * 1000;
  auto link = [&](std::string creator, std::string path, std::string password = {},
                  int64_t expires = 0) {
    return *links.create(std::move(creator), std::move(path), password, expires ? expires : later,
                         now);
  };
  const std::string folder = "/s/" + link("anna", "docs").token;
  const std::string file = "/s/" + link("anna", "/docs/a.txt").token;
  const std::string ghost = "/s/" + link("nobody", "docs").token;
  const std::string expired = "/s/" + link("anna", "docs", "", now - 1).token;
  const tavu::ShareLink locked = link("anna", "docs", "pw");
  const std::string anna = "JWT=" + tavu::createToken("anna", 60);

  struct Case {
    std::string method, target, body, cookie;
    Kind kind;
    std::optional<std::string> path;  // the judged path
  };
  const std::vector<Case> cases = {
      // the API: the guest is refused though it may read; a named account needs R
      {"POST", "/tavu/shares", "path=docs%252Fa.txt", "", Kind::NoPrivilege, std::nullopt},
      {"GET", "/tavu/shares", "", "", Kind::NoPrivilege, std::nullopt},
      {"DELETE", "/tavu/shares?token=x", "", "", Kind::NoPrivilege, std::nullopt},
      {"POST", "/tavu/shares", "path=docs%252Fa.txt", anna, Kind::ToRouter, "docs/a.txt"},
      {"GET", "/tavu/shares", "", anna, Kind::ToRouter, std::nullopt},
      // the links: no session asked, an invalid one not even looked at
      {"GET", folder + "/", "", "JWT=abc", Kind::ByGate, "/docs"},
      {"GET", folder + "/sub/b.txt", "", "", Kind::ByGate, "/docs/sub/b.txt"},
      {"HEAD", file, "", "", Kind::ByGate, "/docs/a.txt"},
      {"GET", folder + "/sub/../a.txt", "", "", Kind::ShareMissing, std::nullopt},
      {"GET", folder + "/missing", "", "", Kind::ShareMissing, std::nullopt},
      {"GET", file + "/", "", "", Kind::ShareMissing, std::nullopt},
      {"GET", ghost + "/", "", "", Kind::ShareMissing, std::nullopt},
      {"GET", expired + "/", "", "", Kind::ShareMissing, std::nullopt},
      {"GET", "/s/" + std::string(22, 'A'), "", "", Kind::ShareMissing, std::nullopt},
      {"GET", "/s", "", "", Kind::ShareMissing, std::nullopt},
      // a password: asked before anything below is judged, then the cookie opens the link
      {"GET", "/s/" + locked.token + "/missing", "", "", Kind::ShareLocked, std::nullopt},
      {"GET", "/s/" + locked.token + "/a.txt", "", "tavu_share=" + locked.unlock, Kind::ByGate,
       "/docs/a.txt"},
      {"POST", "/s/" + locked.token + "/a.txt", "password=x", "", Kind::ByGate, "/docs"},
      {"PUT", folder + "/a.txt", "", "", Kind::ToRouter, "/docs/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body + " " + c.cookie);
    Outcome o = decide(c.method, c.target, c.body, c.cookie);
    EXPECT_EQ(o.kind, c.kind);
    ASSERT_EQ(o.judged.has_value(), c.path.has_value());
    if (c.path) EXPECT_EQ(o.judged->path, *c.path);
  }

  // Without the right to read the shared entry, the link leads nowhere.
  tavu::authority().clear();
  ASSERT_TRUE(tavu::authority().parseAccessRules("anna:pw:rwd:docs:"));
  EXPECT_EQ(decide("GET", folder + "/a.txt").kind, Kind::ShareMissing);
  links.reset();
}

// A handler registered on the WebDAV space gets every method below /webdav from the gate,
// after the address check and without a session.
TEST_F(GateDecisions, WebdavSpaceGoesToItsHandler) {
  auto dav = [](tavu::http::Response&, tavu::http::Request&,
                const tavu::http::Params&) -> asio::awaitable<void> { co_return; };
  // The empty method matches all the methods tried below, and ServedBy::Gate makes the verdict
  // ByGate instead of ToRouter.
  tavu::RouteTable table({
      {"GET", "/tavu/files", tavu::kSessionOnly, dav},
      {"", "/webdav", tavu::kPublic, dav, tavu::ServedBy::Gate},
  });
  for (std::string method : {"PROPFIND", "MKCOL", "LOCK", "GET", "OPTIONS", "DELETE"}) {
    for (std::string path : {"/webdav", "/webdav/", "/webdav/a/b"}) {
      SCOPED_TRACE(method + " " + path);
      Outcome o = decide(method, path, "", "JWT=abc", table);
      EXPECT_EQ(o.kind, Kind::ByGate);
      EXPECT_FALSE(o.judged);
    }
  }
  // The entry covers /webdav itself and what follows a slash, so /webdavx is an ordinary unrouted
  // path.
  EXPECT_EQ(decide("PROPFIND", "/webdavx", "", "", table).kind, Kind::ToRouter);
  ASSERT_TRUE(tavu::parseAllowAddresses("10.9.9.9"));
  EXPECT_EQ(decide("PROPFIND", "/webdav/", "", "", table).kind, Kind::RefuseAddress);
}

// Moves, copies and archives of many entries: every source is judged, by its own top path, and
// the folder they go into; one refusal refuses the request.
TEST_F(GateDecisions, EverySourceAndTheFolderOfABulkRequest) {
  for (const char* dir : {"src", "src2", "nodel", "ro", "none", "dst", "dstro"}) share_.mkdir(dir);
  tavu::authority().clear();
  ASSERT_TRUE(tavu::authority().parseAccessRules(
      "::rwd:src:rwd:src2:rwd:nodel:rw:ro:r:none::dst:rw:dstro:r"));
  struct Case {
    std::string target, body;
    Kind kind;
    std::vector<std::string> tops;  // of every source judged, in order
    std::optional<std::string> destinationTop;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      // move: the write right on the folder, the delete right where a source leaves its top
      {"/tavu/move", "from=src%252Fa&from=src2%252Fb&to=dst", Kind::ToRouter, V{"src", "src2"},
       "dst"},
      {"/tavu/move", "from=nodel%252Fa&to=dst", Kind::NoPrivilege, V{"nodel"}, "dst"},
      {"/tavu/move", "from=nodel%252Fa&to=nodel%252Fsub", Kind::ToRouter, V{"nodel"}, "nodel"},
      {"/tavu/move", "from=src%252Fa&from=nodel%252Fa&to=dst", Kind::NoPrivilege, V{"src", "nodel"},
       "dst"},
      {"/tavu/move", "from=src%252Fa&to=dstro", Kind::NoPrivilege, V{"src"}, "dstro"},
      {"/tavu/move", "from=ro%252Fa&to=dst", Kind::NoPrivilege, V{"ro"}, "dst"},
      {"/tavu/move", "from=none%252Fa&to=dst", Kind::NoPrivilege, V{"none"}, "dst"},
      {"/tavu/move", "from=src%252F..%252Fnone%252Fa&to=dst", Kind::NoPrivilege, V{"none"}, "dst"},
      {"/tavu/move", "from=src%252Fa&to=src%252F..%252Fdstro", Kind::NoPrivilege, V{"src"},
       "dstro"},
      // copy: the read right on every source, the write right on the folder
      {"/tavu/copy", "from=ro%252Fa&from=src%252Fb&to=dst", Kind::ToRouter, V{"ro", "src"}, "dst"},
      {"/tavu/copy", "from=ro%252Fa&from=none%252Fb&to=dst", Kind::NoPrivilege, V{"ro", "none"},
       "dst"},
      {"/tavu/copy", "from=ro%252Fa&to=dstro", Kind::NoPrivilege, V{"ro"}, "dstro"},
      {"/tavu/copy", "from=nodel%252Fa&to=nodel", Kind::ToRouter, V{"nodel"}, "nodel"},
      // an archive of a choice: the read right on every entry
      {"/tavu/downloadfiles", "files=ro%252Fa&files=dst%252Fb", Kind::ToRouter, V{"ro", "dst"},
       std::nullopt},
      {"/tavu/downloadfiles", "files=ro%252Fa&files=none", Kind::NoPrivilege, V{"ro", "none"},
       std::nullopt},
      {"/tavu/downloadfiles", "name=x", Kind::ToRouter, V{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    Outcome o = decide("POST", c.target, c.body);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.entry, c.target);
    std::vector<std::string> tops;
    if (o.judged) tops.push_back(o.judged->top);
    tops.insert(tops.end(), o.moreTops.begin(), o.moreTops.end());
    EXPECT_EQ(tops, c.tops);
    ASSERT_EQ(o.destination.has_value(), c.destinationTop.has_value());
    if (c.destinationTop) EXPECT_EQ(o.destination->top, *c.destinationTop);
  }
  // The folder is reached as a listing reaches it: a link to a folder is the folder.
  ASSERT_EQ(::symlink("dst", share_.file("todst").c_str()), 0);
  Outcome linked = decide("POST", "/tavu/copy", "from=ro%252Fa&to=todst");
  EXPECT_EQ(linked.kind, Kind::ToRouter);
  ASSERT_TRUE(linked.destination);
  EXPECT_EQ(linked.destination->top, "dst");
  EXPECT_TRUE(linked.destination->entry);
}

}  // namespace
