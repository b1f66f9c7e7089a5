// HEAD wherever GET is served: the very answer a GET gets, status and header for header, with
// no byte of body, for every kind of route and for the refusals on the way.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// A 2 x 2 RGB picture.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00"
    "\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x44\x0c\x60\xf2\x3f\x00\x1b\xf2\x03\xfd\xf3\xe7\x4b\xb1\x00\x00\x00\x00"
    "\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

std::string rawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

// The headers of a reply but the ones that tell when it was made.
std::multimap<std::string, std::string> comparableHeaders(const HttpReply& r) {
  std::multimap<std::string, std::string> h = r.headers;
  h.erase("date");
  return h;
}

std::string headerText(const std::multimap<std::string, std::string>& h) {
  std::string out;
  for (const auto& [n, v] : h) out += n + ": " + v + "\n";
  return out;
}

struct Server {
  TempDir share;
  TempDir tmp;  // the server's temporary directory: thumbnails and archives stay in here
  std::unique_ptr<TavuServer> server;

  Server() {
    share.write("docs/a.txt", "alpha text\n");
    share.write("docs/pic.png", kPng);
    share.write("docs/sub/b.txt", "b");
    share.write("secret/s.txt", "s");
    // The guest reads everything but "secret".
    server = std::make_unique<TavuServer>(
        std::vector<std::string>{"--path=" + share.path(), "--rule=::r:secret:"},
        Env{{"TMPDIR", tmp.path()}});
  }
};

TEST(Head, AnswersAsGetWithoutABody) {
  Server srv;
  TavuServer& s = *srv.server;
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;  // what GET gets, so that each kind of answer is met
  };
  const std::string later = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT";
  const std::vector<Case> cases = {
      // pages and assets
      {"/", {}, 200},
      {"/contact", {}, 200},
      {"/donate", {}, 200},
      {"/asset/css/tavu.min.css", {}, 200},
      {"/asset/js/tavu.min.js", {"Accept-Encoding: gzip"}, 200},
      {"/asset/api.html", {"Range: bytes=0-9"}, 206},
      {"/asset/nothing.js", {}, 404},
      // downloads
      {"/tavu/shared/docs/a.txt", {}, 200},
      {"/tavu/shared/docs/a.txt", {"Range: bytes=2-4"}, 206},
      {"/tavu/shared/docs/a.txt", {"Range: bytes=2-4,6-7"}, 206},
      {"/tavu/shared/docs/a.txt", {"Range: bytes=500-"}, 416},
      {"/tavu/shared/docs/a.txt", {later}, 304},
      {"/tavu/shared/docs/", {}, 200},
      {"/tavu/shared/docs", {}, 301},
      {"/tavu/shared/docs/none.txt", {}, 404},
      {"/tavu/shared/docs/../secret/s.txt", {}, 403},
      {"/tavu/shared/secret/s.txt", {}, 403},
      // previews
      {"/tavu/preview?file=docs/pic.png", {}, 200},
      {"/tavu/preview?file=docs/a.txt", {}, 404},
      {"/tavu/preview?file=secret/x.png", {}, 403},
      // the API's GET routes
      {"/tavu/files?filepath=docs", {}, 200},
      {"/tavu/files?filepath=nothing", {}, 400},
      {"/tavu/files/", {}, 301},
      {"/TAVU/FILES", {}, 301},
      {"/tavu/files", {"Cookie: JWT=abc"}, 401},
      {"/tavu/search?str=a", {}, 200},
      {"/tavu/exist?file=docs/a.txt", {}, 201},
      {"/tavu/exist?file=docs/none", {}, 404},
      // zip downloads
      {"/tavu/downloaddir/docs.zip", {}, 200},
      {"/tavu/downloaddir/docs", {}, 200},
      {"/tavu/downloaddir/none.zip", {}, 400},
      {"/tavu/downloaddir/secret.zip", {}, 403},
      {"/tavu/downloaddir", {}, 301},
      // no GET there: the same refusal
      {"/tavu/session", {}, 405},
      {"/nothing", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.headers.empty() ? "" : " with " + c.headers.front()));
    HttpReply get = parseReply(rawExchange(s.port(), rawRequest("GET", c.target, c.headers)));
    std::string raw = rawExchange(s.port(), rawRequest("HEAD", c.target, c.headers));
    HttpReply head = parseReply(raw);
    EXPECT_EQ(get.status, c.status);
    EXPECT_EQ(head.statusLine, get.statusLine);
    // Ranges of several parts carry a boundary of their own in each answer.
    if (get.header("content-type").value_or("").starts_with("multipart/byteranges")) {
      auto h = comparableHeaders(head), g = comparableHeaders(get);
      h.erase("content-type");
      g.erase("content-type");
      EXPECT_EQ(headerText(h), headerText(g));
    } else {
      EXPECT_EQ(headerText(comparableHeaders(head)), headerText(comparableHeaders(get)));
    }
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(end + 4), "");
  }
}

// A HEAD downloads nothing: the archive's head comes without an archive (so without a
// length), and no download is logged.
TEST(Head, DownloadsNothing) {
  Server srv;
  TavuServer& s = *srv.server;
  ASSERT_TRUE(s.ready()) << s.err();
  HttpReply zip = request(s.port(), "HEAD", "/tavu/downloaddir/docs.zip");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("transfer-encoding").value_or(""), "chunked");
  EXPECT_FALSE(zip.header("content-length").has_value());
  EXPECT_EQ(request(s.port(), "HEAD", "/tavu/shared/docs/a.txt").status, 200);

  // The GETs after them are logged; the HEADs before them were not.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/docs/a.txt").status, 200);
  EXPECT_EQ(request(s.port(), "GET", "/tavu/downloaddir/docs.zip").status, 200);
  ASSERT_TRUE(s.waitForOutput("downloaded '/docs'")) << s.out();
  EXPECT_EQ(countOf(s.out(), ") download '/docs/a.txt'"), 1) << s.out();
  EXPECT_EQ(countOf(s.out(), ") downloaded '/docs'"), 1) << s.out();
}

// The gate judges HEAD as it judges GET: a guest without rights is refused, not let through
// to an answer of its own.
TEST(Head, JudgedAsGet) {
  TempDir share;
  share.write("a.txt", "x");
  TavuServer s({"--path=" + share.path(), "--rule=::"});
  ASSERT_TRUE(s.ready()) << s.err();
  for (std::string target : {"/tavu/shared/a.txt", "/tavu/downloaddir/a.zip",
                             "/tavu/exist?file=a.txt", "/tavu/preview?file=a.txt", "/x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(s.port(), "HEAD", target).status, 403);
    EXPECT_EQ(request(s.port(), "GET", target).status, 403);
  }
  // Public pages stay public.
  EXPECT_EQ(request(s.port(), "HEAD", "/").status, 200);
}

}  // namespace
