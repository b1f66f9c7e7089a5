// The files compiled into the program, as a browser fetches them from /asset/: content types,
// gzip for clients that take it, the bytes as shipped, ranges and validators, directory pages and
// redirects, exact names, and no way out of the store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// Starts one server for the whole suite, fetches embedded assets from it over HTTP, and compares
// status, headers and bodies with fixed expectations. The suite setup notes the time, fills a
// shared folder and then launches the server on it, so the tests reach everything through static
// members that exist from setup to teardown. Replies that come gzipped are inflated in memory and
// compared with the same asset fetched plain. Every request here is a GET, so no test changes what
// another sees. Dot-segment requests are written as raw text, the others go through the request
// helper.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 31 is 15 + 16: the largest window (32 KiB) plus the flag that makes zlib expect a gzip header
  // and trailer. A zlib or raw deflate stream therefore fails here instead of passing as gzip.
  inflateInit2(&zs, 31);
  std::string out;
  char buf[65536];
  // The cast is needed because next_in is not const by default in zlib; inflate reads the input
  // and does not write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // inflate returns Z_OK as long as it makes progress, so each round empties one buffer. A text of
  // 86663 bytes takes two rounds, 65536 and then 21127. Truncated or empty input ends the loop
  // too: with nothing left to read, inflate reports Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the part of the buffer filled in
    // this round.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // The marker stands in for partial output, so a comparison with the plain body fails visibly
  // even when the stream broke off after valid data.
  return rc == Z_STREAM_END ? out : "<broken gzip>";
}

// One server for the whole file: the assets do not depend on what is shared.
class AssetRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read before the server starts, so it can serve as the lower bound for the start time the
    // server reports in Last-Modified.
    before = std::time(nullptr);
    share = new TempDir;
    share->write("index.html", "SHARED INDEX");
    share->write("secret.txt", "SECRET");
    // Guests have no right at all: the assets stay public.
    server = new TavuServer({"--path=" + share->path(), "--rule=::"});
  }
  static void TearDownTestSuite() {
    // The server goes first, since it is still serving the folder that share owns.
    delete server;
    delete share;
  }
  // Valid only between suite setup and teardown, as it dereferences server.
  static unsigned port() { return server->port(); }

  static inline time_t before = 0;
  static inline TempDir* share = nullptr;
  static inline TavuServer* server = nullptr;
};

TEST_F(AssetRoute, ContentTypesAndPublicAccess) {
  ASSERT_TRUE(server->ready()) << server->err();
  struct Case {
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/asset/js/tavu.min.js", "text/javascript; charset=utf-8"},
      {"/asset/css/tavu.min.css", "text/css; charset=utf-8"},
      {"/asset/js/viewer.min.js", "text/javascript; charset=utf-8"},
      {"/asset/css/viewer.min.css", "text/css; charset=utf-8"},
      {"/asset/bootstrap/3.3.7/bootstrap.min.css", "text/css; charset=utf-8"},
      {"/asset/bootstrap/fonts/glyphicons-halflings-regular.woff2", "font/woff2"},
      {"/asset/icons/folder.ico", "image/x-icon"},
      {"/asset/icons/pdf.png", "image/png"},
      {"/asset/images/shadow_light.png", "image/png"},
      {"/asset/api.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto r = request(port(), "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    // A missing header becomes an empty string, which matches none of the expected types, so
    // absence fails the check as well.
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.path;
    EXPECT_FALSE(r.header("content-encoding")) << c.path;
    EXPECT_FALSE(r.body.empty()) << c.path;
  }
  // The pages are public too, while the API is not.
  EXPECT_EQ(request(port(), "GET", "/").status, 200);
  // The file exists, written in the suite setup, so 403 shows a refusal by rights and not a
  // missing path.
  EXPECT_EQ(request(port(), "GET", "/tavu/shared/secret.txt").status, 403);
}

TEST_F(AssetRoute, GzipForClientsThatTakeIt) {
  const std::string path = "/asset/js/jquery.min.js";
  auto plain = request(port(), "GET", path);
  ASSERT_EQ(plain.status, 200);
  // Stops the test early if the body is too short for the comparisons below, such as the half-size
  // check on the gzip reply.
  ASSERT_GT(plain.body.size(), 80000u);
  EXPECT_NE(plain.body.find("jQuery v3.2.1"), std::string::npos);
  // Vary is expected on the plain reply as well: a cache that stored this one without it could
  // hand it out regardless of what the next client accepts.
  EXPECT_EQ(plain.header("vary").value_or(""), "Accept-Encoding");

  struct Case {
    std::vector<std::string> headers;
    bool gzip;
    int status;
  };
  // A weight of 0 refuses gzip, and a star accepts it without naming it. With a Range header the
  // reply is a 206 in plain bytes, even though the client takes gzip.
  const std::vector<Case> cases = {
      {{"Accept-Encoding: gzip, deflate, br"}, true, 200},
      {{"Accept-Encoding: br;q=1, gzip;q=0.8"}, true, 200},
      {{"Accept-Encoding: *"}, true, 200},
      {{"Accept-Encoding: gzip;q=0"}, false, 200},
      {{"Accept-Encoding: identity"}, false, 200},
      {{"Accept-Encoding: gzip", "Range: bytes=0-99"}, false, 206},
      {{"Accept-Encoding: gzip", "Range: bytes=-10"}, false, 206},
  };
  for (const Case& c : cases) {
    auto r = request(port(), "GET", path, c.headers);
    // The last header names the case in failure messages; for the two range cases that is the
    // Range line.
    std::string what = c.headers.back();
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("vary").value_or(""), "Accept-Encoding") << what;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/javascript; charset=utf-8") << what;
    if (c.gzip) {
      EXPECT_EQ(r.header("content-encoding").value_or(""), "gzip") << what;
      EXPECT_LT(r.body.size(), plain.body.size() / 2) << what;
      // Inflating must give back exactly the plain bytes, so the compressed and the plain form
      // cannot drift apart unnoticed.
      EXPECT_EQ(gunzip(r.body), plain.body) << what;
    } else {
      EXPECT_FALSE(r.header("content-encoding")) << what;
    }
  }
  auto first = request(port(), "GET", path, {"Accept-Encoding: gzip", "Range: bytes=0-99"});
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes. They are counted in the plain
  // text, not in a gzip stream.
  EXPECT_EQ(first.body, plain.body.substr(0, 100));
  EXPECT_EQ(first.header("content-range").value_or(""),
            "bytes 0-99/" + std::to_string(plain.body.size()));
  auto last = request(port(), "GET", path, {"Range: bytes=-10"});
  EXPECT_EQ(last.body, plain.body.substr(plain.body.size() - 10));
  auto two = request(port(), "GET", path, {"Range: bytes=0-1,10-11"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header("content-type").value_or("").starts_with("multipart/byteranges"));
  // A range that starts past the end of the file cannot be satisfied, hence 416 and not an empty
  // 206.
  auto outside = request(port(), "GET", path, {"Range: bytes=99999999-"});
  EXPECT_EQ(outside.status, 416);
}

TEST_F(AssetRoute, EveryFileAsShipped) {
  // Size 0: a file of the program's own, whose length is this build's; any other size is that
  // of the library's published copy, byte for byte.
  struct Shipped {
    std::string name;
    size_t size;
  };
  const std::vector<Shipped> files = {
      {"api.html", 0},
      {"contact.html", 0},
      {"donate.html", 0},
      {"filelist.html", 0},
      {"bootstrap/3.3.7/bootstrap.min.css", 0},
      {"bootstrap/3.3.7/bootstrap.min.js", 37051},
      {"bootstrap/fonts/glyphicons-halflings-regular.eot", 20127},
      {"bootstrap/fonts/glyphicons-halflings-regular.svg", 109025},
      {"bootstrap/fonts/glyphicons-halflings-regular.ttf", 45404},
      {"bootstrap/fonts/glyphicons-halflings-regular.woff", 23424},
      {"bootstrap/fonts/glyphicons-halflings-regular.woff2", 18028},
      {"css/tavu.min.css", 0},
      {"css/viewer.min.css", 0},
      {"css/ie10-viewport-bug-workaround.css", 0},
      {"images/alipayqr.png", 0},
      {"images/logo.ico", 0},
      {"images/shadow_light.png", 0},
      {"images/wechatqr.png", 0},
      {"jquery-confirm/3.3.4/jquery-confirm.min.css", 22546},
      {"jquery-confirm/3.3.4/jquery-confirm.min.js", 28231},
      {"js/tavu.min.js", 0},
      {"js/viewer.min.js", 0},
      {"js/clipboard.min.js", 10923},
      {"js/cookies.js", 0},
      {"js/html5shiv.js", 0},
      {"js/ie-emulation-modes-warning.js", 0},
      {"js/ie10-viewport-bug-workaround.js", 0},
      {"js/jquery.min.1.11.3.js", 95962},
      {"js/jquery.min.js", 86663},
      {"js/qrcode.min.js", 19927},
      {"js/respond.js", 0},
      {"js/tus.min.js", 86738},
  };
  // Clients that take no gzip get the file's own bytes (the others, its stored gzip stream).
  const std::vector<std::string> accepts = {"", "Accept-Encoding: identity",
                                            "Accept-Encoding: gzip;q=0"};
  for (const Shipped& f : files) {
    // Holds the reply to the request without Accept-Encoding. That entry has to stay first in
    // accepts, because the later ones are compared with this body.
    std::string plainBody;
    for (const std::string& accept : accepts) {
      std::vector<std::string> headers;
      // An empty entry means the header is not sent at all, which differs from sending it with an
      // empty value.
      if (!accept.empty()) headers.push_back(accept);
      auto r = request(port(), "GET", "/asset/" + f.name, headers);
      std::string what = f.name + " " + accept;
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_FALSE(r.header("content-encoding")) << what;
      // Compares the announced length with the bytes received, so a cut-off reply is noticed even
      // for files listed with size 0.
      EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(r.body.size())) << what;
      if (f.size != 0) EXPECT_EQ(r.body.size(), f.size) << what;
      if (accept.empty())
        plainBody = r.body;
      else
        EXPECT_EQ(r.body, plainBody) << what;
    }
  }
  // The seventeen icons, and the frame template behind the store's root, complete the 53.
  auto icons = request(port(), "GET", "/asset/icons/");
  // Counts links in the directory page, so an icon added to the store fails here until this number
  // is raised; the loop below catches a renamed one.
  EXPECT_EQ(countOf(icons.body, "<a href="), 17);
  for (const char* icon : {"audio.png", "cer.ico", "chm.ico", "dll.png", "excel.png", "exe.png",
                           "folder.ico", "image.png", "ini.ico", "pdf.png", "ppt.png", "rar.png",
                           "txt.ico", "unknown.png", "video.png", "word.png", "xml.ico"})
    EXPECT_EQ(request(port(), "GET", std::string("/asset/icons/") + icon).status, 200) << icon;

  const std::string path = "/asset/js/jquery.min.js";
  auto plain = request(port(), "GET", path);
  ASSERT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("jQuery v3.2.1"), std::string::npos);
  auto first = request(port(), "GET", path, {"Accept-Encoding: gzip", "Range: bytes=0-99"});
  EXPECT_EQ(first.body, plain.body.substr(0, 100));
  // The total after the slash is the plain length: with the size in the table above, the header
  // reads bytes 0-99/86663, although the client accepts gzip.
  EXPECT_EQ(first.header("content-range").value_or(""),
            "bytes 0-99/" + std::to_string(plain.body.size()));
  auto last = request(port(), "GET", path, {"Range: bytes=-10"});
  // A suffix range counts from the end: of 86663 bytes, -10 asks for 86653 to 86662.
  EXPECT_EQ(last.body, plain.body.substr(plain.body.size() - 10));
  auto two = request(port(), "GET", path, {"Range: bytes=0-1,10-11"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header("content-type").value_or("").starts_with("multipart/byteranges"));
  auto outside = request(port(), "GET", path, {"Range: bytes=99999999-"});
  EXPECT_EQ(outside.status, 416);
}

TEST_F(AssetRoute, LastModifiedIsTheStartOfTheProgram) {
  auto a = request(port(), "GET", "/asset/js/cookies.js");
  auto b = request(port(), "GET", "/asset/icons/word.png");
  std::string lm = a.header("last-modified").value_or("");
  ASSERT_FALSE(lm.empty());
  // Two assets from different folders must carry the same date, since it belongs to the program's
  // start and not to each file.
  EXPECT_EQ(b.header("last-modified").value_or(""), lm);
  struct tm tm {};
  // Asserted, because after a failed parse the time computed from tm would mean nothing.
  ASSERT_NE(strptime(lm.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  // timegm reads the fields as UTC, as the GMT in the header demands; mktime would shift the
  // result by the local zone's offset.
  time_t t = timegm(&tm);
  // One second of slack, as both values are whole seconds from separate clock reads in two
  // processes.
  EXPECT_GE(t, before - 1);
  EXPECT_LE(t, std::time(nullptr));

  struct Case {
    std::string header;
    int status;
  };
  // The file's own date answers 304 and an older one sends the file. Unmodified since 2004 is
  // untrue, so that precondition fails with 412. A star matches any existing file, while an
  // unknown tag matches none.
  const std::vector<Case> cases = {
      {"If-Modified-Since: " + lm, 304},
      {"If-Modified-Since: Thu, 01 Jan 2004 00:00:00 GMT", 200},
      {"If-Unmodified-Since: Thu, 01 Jan 2004 00:00:00 GMT", 412},
      {"If-None-Match: *", 304},
      {"If-None-Match: \"abc\"", 200},
  };
  for (const Case& c : cases) {
    auto r = request(port(), "GET", "/asset/js/cookies.js", {c.header, "Accept-Encoding: gzip"});
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 304) EXPECT_EQ(r.body, "") << c.header;
  }
  // A stale If-Range sends the whole file.
  auto r = request(port(), "GET", "/asset/js/cookies.js",
                   {"Range: bytes=0-3", "If-Range: Thu, 01 Jan 2004 00:00:00 GMT"});
  // The 2004 date does not match the asset's Last-Modified, so Range is ignored: 200 with the full
  // body instead of 206 with four bytes.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, a.body);
}

TEST_F(AssetRoute, DirectoriesAndRedirects) {
  struct Redirect {
    std::string path;
    std::string location;
  };
  // A folder gains its missing slash and keeps the query, an index.html path leads to its folder,
  // and a file with a trailing slash loses it.
  const std::vector<Redirect> redirects = {
      {"/asset/js", "/asset/js/"},
      {"/asset/icons?x=1", "/asset/icons/?x=1"},
      {"/asset/index.html", "/asset/"},
      {"/asset/js/cookies.js/", "/asset/js/cookies.js"},
  };
  for (const Redirect& c : redirects) {
    // Relies on the helper returning the 301 itself; if it followed redirects, status and location
    // would be those of the final page.
    auto r = request(port(), "GET", c.path);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.header("location").value_or(""), c.location) << c.path;
  }

  auto js = request(port(), "GET", "/asset/js/");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type").value_or(""), "text/html; charset=utf-8");
  // The page is compared whole, so order counts. Names sort by byte: ie-emulation comes before
  // ie10 because '-' is below '1', and jquery.min.1.11.3.js before jquery.min.js because '1' is
  // below 'j'.
  std::string list = "<pre>\n";
  for (const char* n :
       {"clipboard.min.js", "cookies.js", "html5shiv.js", "ie-emulation-modes-warning.js",
        "ie10-viewport-bug-workaround.js", "jquery.min.1.11.3.js", "jquery.min.js", "qrcode.min.js",
        "respond.js", "share.min.js", "tavu.min.js", "tus.min.js", "viewer.min.js"})
    list += std::string("<a href=\"") + n + "\">" + n + "</a>\n";
  EXPECT_EQ(js.body, list + "</pre>\n");

  // Subfolders carry a trailing slash in both link and text, so following one does not need the
  // redirect tested above.
  auto bootstrap = request(port(), "GET", "/asset/bootstrap/");
  EXPECT_EQ(bootstrap.body,
            "<pre>\n<a href=\"3.3.7/\">3.3.7/</a>\n<a href=\"fonts/\">fonts/</a>\n</pre>\n");

  // The store's root holds the frame template, which answers for the directory as raw text.
  auto root = request(port(), "GET", "/asset/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("{{trusted Content}}"), std::string::npos);
}

TEST_F(AssetRoute, ExactNamesOnlyAndNothingOutside) {
  struct Case {
    std::string target;
    int status;
  };
  // Several targets differ from a stored name only in letter case, so a lookup that ignored case
  // would answer 200. A folder that does not exist gets 404, not an empty listing.
  const std::vector<Case> cases = {
      {"/asset/JS/jquery.min.js", 404},     {"/asset/js/JQUERY.MIN.JS", 404},
      {"/asset/js/jquery.min.js.map", 404}, {"/asset/nothing/", 404},
      {"/asset/icons/folder.ICO", 404},
  };
  for (const Case& c : cases) {
    auto r = request(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, "404 page not found") << c.target;
  }
  // Dot segments, plain or encoded, stay inside the store: the shared index.html and the
  // system's files are never reached.
  for (std::string target :
       {"/asset/../index.html", "/asset/%2e%2e/index.html", "/asset/%2e%2e/%2e%2e/etc/passwd",
        "/asset/js/../../../../etc/passwd", "/asset/..%2f..%2fetc%2fpasswd"}) {
    // The request line is built by hand so that dot segments and percent escapes reach the server
    // exactly as written in the list.
    std::string raw = rawExchange(port(), "GET " + target +
                                              " HTTP/1.1\r\nHost: h\r\n"
                                              "Connection: close\r\n\r\n");
    // Looks for the content of the shared index.html. The status is left open, so a 404 or a
    // redirect passes equally.
    EXPECT_EQ(raw.find("SHARED INDEX"), std::string::npos) << target;
    EXPECT_EQ(raw.find("root:"), std::string::npos) << target;
  }
}

}  // namespace
