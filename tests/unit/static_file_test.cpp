/*
 * Runs the file-serving functions against a stream that keeps its output in memory, then examines
 * status, headers and body as plain text. A helper builds the request, runs the handler and the
 * response's finish as one coroutine on a private io_context, and returns when that has ended, so
 * the tests read as synchronous code. One helper is tied to serveFile, the other takes a handler
 * and so also covers memory bodies, regular files and caller options. Files on disk live in a
 * temporary directory made by each test that needs one.
 */
#include "http/static_file.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "tavu_process.h"

namespace {

using tavu::http::contentTypeByExtension;
using tavu::http::sniffContentType;

namespace asio = boost::asio;

// Collects what a response writes; file bytes come through the base class's pread loop.
class CaptureStream : public tavu::http::Stream {
 public:
  // Zero bytes at once: these requests have no body, and nothing here may wait for a client.
  asio::awaitable<size_t> readSome(asio::mutable_buffer) override { co_return 0; }
  // Takes the whole buffer without suspending, so the order of the text in out is the order of the
  // writes.
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    out.append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}
  std::string out;
};

// The raw response of serveFile for one request.
std::string serve(const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& realPath) {
  tavu::http::Headers h;
  for (auto& [n, v] : headers) h.add(n, v);
  tavu::http::Request req(method, path, path, "", h, {}, false, nullptr);
  CaptureStream stream;
  // The response is not given the request, so it learns from this flag that the method is HEAD.
  tavu::http::Response res(stream, method == "HEAD", false);
  asio::io_context io;
  // As the connection loop does: the handler, then whatever the response still holds.
  auto run = [&]() -> asio::awaitable<void> {
    co_await tavu::http::serveFile(res, req, realPath);
    co_await res.finish();
  };
  // The coroutine refers to locals of this function through run. That holds because io.run() below
  // does not return before the coroutine has finished.
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return stream.out;
}

// A header of the response's head (the body is not searched).
std::string headerValue(const std::string& raw, const std::string& name) {
  // The 2 keeps the line break after the last header, so its value has an end to search for.
  // Without a blank line, npos + 2 wraps to 1, the head is at most one character and no header is
  // found.
  std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  // The leading line break ties the name to the start of a line, so it cannot match the tail of a
  // longer header name. The comparison is case-sensitive.
  auto at = head.find("\r\n" + name + ": ");
  // An absent header and an empty one both give "", so a test that expects "" accepts either.
  if (at == std::string::npos) return {};
  // Four characters surround the name: the line break before it and the colon and space after it.
  // For ETag the value starts 8 characters after the match.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(StaticFile, ContentTypeByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"page.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"readme.txt", "text/plain; charset=utf-8"},
      {"data.json", "application/json"},
      {"dir/photo.JPG", "image/jpeg"},
      {"a.b/icon.svg", "image/svg+xml"},
      {"backup.tar.gz", "application/gzip"},
      {"movie.mp4", "video/mp4"},
      {"font.woff2", "font/woff2"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"README", ""},
      {"dir.d/README", ""},
      {"trailing.", ""},
  };
  // Letter case is ignored and the last dot of the last path component decides: backup.tar.gz is
  // gzip, while dir.d/README and a name that ends in a dot have no type.
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeByExtension(name), type) << name;
}

TEST(StaticFile, SniffContentType) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes. A plain literal turned into a std::string would stop at the
  // first one.
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
  // The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
  // of the escape. The leading length, 0x18 or 24, matches the 24 bytes of the whole string.
  const std::string mp4 =
      "\0\0\0\x18"
      "ftypisom\0\0\x02\0isommp42"s;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"\n  <HTML>\n<body>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<htmlish>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {png, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wav"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {mp4, "video/mp4"},
      {"OggS\0\x02"s, "application/ogg"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"plain words\nand a second line\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"text then \x01 a control byte", "application/octet-stream"},
      {"\0\0\0\0binary"s, "application/octet-stream"},
  };
  // An HTML tag name must end where the tag does, so <htmlish> stays plain text. Blanks before the
  // tag and its letter case do not matter. A control byte such as \x01 turns text into
  // application/octet-stream, and empty input counts as text.
  for (const auto& [head, type] : cases) EXPECT_EQ(sniffContentType(head), type) << head;
  // Only the first 512 bytes count: binary after them does not matter.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
}

// HEAD answers as GET would, header for header, and sends no byte of the body.
TEST(StaticFile, HeadMatchesGetWithoutBody) {
  tavutest::TempDir dir;
  std::string file = dir.write("f.txt", "0123456789abcdefghij");
  // The file has 20 bytes, so these ask for the whole of it, one range, two ranges, and a range
  // that starts past the end.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {},
      {{"Range", "bytes=2-5"}},
      {{"Range", "bytes=0-1,5-6"}},
      {{"Range", "bytes=50-"}},
  };
  for (const auto& headers : cases) {
    std::string what = headers.empty() ? "no range" : headers.front().second;
    std::string get = serve("GET", "/f.txt", headers, file);
    std::string head = serve("HEAD", "/f.txt", headers, file);
    size_t getEnd = get.find("\r\n\r\n");
    size_t headEnd = head.find("\r\n\r\n");
    ASSERT_NE(getEnd, std::string::npos) << what;
    ASSERT_NE(headEnd, std::string::npos) << what;
    // Nothing may follow the blank line, whose four characters end the head.
    EXPECT_EQ(head.size(), headEnd + 4) << what;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), get.substr(0, get.find("\r\n"))) << what;
    for (const char* name : {"Content-Length", "Content-Range", "Last-Modified", "Accept-Ranges"})
      EXPECT_EQ(headerValue(head, name), headerValue(get, name)) << what << " " << name;
    // The length GET announces is held against the bytes it really sent. Since HEAD was just found
    // to announce the same number, this vouches for both.
    EXPECT_EQ(std::to_string(get.size() - getEnd - 4), headerValue(get, "Content-Length")) << what;
  }
}

// Counts the entries of Linux's /proc/self/fd. The descriptor that the iterator itself opens is
// counted too, but equally in each call, so it cancels out when two counts are compared.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every way through serveFile, answered or refused, gives its descriptors back.
TEST(StaticFile, ClosesEveryDescriptor) {
  tavutest::TempDir dir;
  std::string file = dir.write("d/f.txt", "0123456789");
  dir.write("site/index.html", "<p>x</p>");
  struct Case {
    std::string path;
    std::string real;
    // An empty name means that the request carries no extra header.
    std::pair<std::string, std::string> header;
    std::string status;
  };
  // The file has 10 bytes, numbered 0 to 9, so bytes=10- is the nearest range that cannot be met.
  // The dates lie far on either side of the file's own time, which is the time of the test run. Of
  // the two directories, site has an index.html and d does not.
  const std::vector<Case> cases = {
      {"/f.txt", file, {}, "200"},
      {"/f.txt", file, {"Range", "bytes=1-2"}, "206"},
      {"/f.txt", file, {"Range", "bytes=0-1,4-5"}, "206"},
      {"/f.txt", file, {"Range", "bytes=10-"}, "416"},
      {"/f.txt", file, {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}, "304"},
      {"/f.txt", file, {"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}, "412"},
      {"/d/", dir.file("d"), {}, "200"},
      {"/d/", dir.file("d"), {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}, "304"},
      {"/site/", dir.file("site"), {}, "200"},
      {"/none", dir.file("none"), {}, "404"},
  };
  // Taken after the files are written, so that the serving calls alone can change the number.
  size_t before = openDescriptors();
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.first.empty()) headers.push_back(c.header);
    std::string out = serve("GET", c.path, headers, c.real);
    // The status code follows the nine characters of "HTTP/1.1 ". An answer shorter than that
    // makes substr throw.
    EXPECT_EQ(out.substr(9, 3), c.status) << c.path << " " << c.header.second;
  }
  // One comparison after all the cases: a descriptor left open by an earlier case is still open
  // here.
  EXPECT_EQ(openDescriptors(), before);
}

// The raw response of `handler` (serveFile, serveMemory, ...) for one GET or HEAD.
using Handler = std::function<asio::awaitable<void>(tavu::http::Response&, tavu::http::Request&)>;
std::string answer(const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const Handler& handler) {
  tavu::http::Headers h;
  for (auto& [n, v] : headers) h.add(n, v);
  tavu::http::Request req(method, path, path, "", h, {}, false, nullptr);
  CaptureStream stream;
  tavu::http::Response res(stream, method == "HEAD", false);
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<void> {
    // The handler may be a plain function that returns an awaitable; the work starts with this
    // co_await. What the handler captures by reference must live until answer returns.
    co_await handler(res, req);
    co_await res.finish();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return stream.out;
}

// The answer must contain the blank line. Without it, npos + 4 wraps to 3 and the result would be
// text from the head.
std::string bodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// A body from memory answers as a file would: validators, ranges, and its compressed form
// for clients that take gzip.
TEST(StaticFile, ServeMemory) {
  const time_t mtime = 1700000000;
  // The same moment as mtime, written as an HTTP date. The two have to be changed together.
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string plain = "body { color: red }";
  // Not real gzip data, which shows that the stored bytes go out untouched. Its 13 bytes against
  // the 19 of the plain text also tell which form a range was cut from.
  const std::string packed = "GZIPPED-BYTES";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;  // the file has a compressed form
    std::string status;
    std::string body;
    std::string encoding;
    std::string vary;
    std::string range;
  };
  // Vary is expected whenever a compressed form exists, even if the plain one is sent, since
  // another client could get other bytes. A quality of 0 refuses gzip, and naming gzip with 0
  // outweighs a later *. Ranges are cut from the form that was chosen: bytes 0-3 are "body" of 19
  // or "GZIP" of 13. If-Match fails with 412 because no entity tag was set.
  const std::vector<Case> cases = {
      {{}, false, "200", plain, "", "", ""},
      {{{"Accept-Encoding", "gzip"}}, false, "200", plain, "", "", ""},
      {{}, true, "200", plain, "", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "gzip, deflate, br"}},
       true,
       "200",
       packed,
       "gzip",
       "Accept-Encoding",
       ""},
      {{{"Accept-Encoding", "x-gzip"}}, true, "200", packed, "gzip", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "*"}}, true, "200", packed, "gzip", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "GZIP;q=0.5"}}, true, "200", packed, "gzip", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "gzip;q=0"}}, true, "200", plain, "", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "gzip; q=0.00, *"}}, true, "200", plain, "", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "*;q=0"}}, true, "200", plain, "", "Accept-Encoding", ""},
      {{{"Accept-Encoding", "deflate, br"}}, true, "200", plain, "", "Accept-Encoding", ""},
      {{{"Range", "bytes=0-3"}}, false, "206", "body", "", "", "bytes 0-3/19"},
      {{{"Range", "bytes=0-3"}, {"Accept-Encoding", "gzip"}},
       true,
       "206",
       "GZIP",
       "gzip",
       "Accept-Encoding",
       "bytes 0-3/13"},
      {{{"Range", "bytes=50-"}},
       false,
       "416",
       "invalid range: failed to overlap",
       "",
       "",
       "bytes */19"},
      {{{"If-Modified-Since", at}}, false, "304", "", "", "", ""},
      {{{"If-Match", "\"x\""}}, false, "412", "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string what = c.headers.empty() ? "none" : c.headers.front().second;
    what += c.gzip ? " (gzip)" : "";
    // An empty view in the last field means that there is no compressed form.
    tavu::http::MemoryFile file{"asset/css/tavu.min.css", plain, mtime,
                                c.gzip ? std::string_view(packed) : std::string_view()};
    Handler h = [&](tavu::http::Response& res, tavu::http::Request& req) {
      return tavu::http::serveMemory(res, req, file);
    };
    std::string out = answer("GET", "/css/tavu.min.css", c.headers, h);
    EXPECT_EQ(out.substr(9, 3), c.status) << what;
    EXPECT_EQ(bodyOf(out), c.body) << what;
    EXPECT_EQ(headerValue(out, "Content-Encoding"), c.encoding) << what;
    EXPECT_EQ(headerValue(out, "Vary"), c.vary) << what;
    EXPECT_EQ(headerValue(out, "Content-Range"), c.range) << what;
    // Expected with each status in the table, so 304, 412 and 416 carry the date as well.
    EXPECT_EQ(headerValue(out, "Last-Modified"), at) << what;
    if (c.status == "200" || c.status == "206")
      EXPECT_EQ(headerValue(out, "Content-Type"), "text/css; charset=utf-8") << what;
  }
  // A name without a type is sniffed from the plain bytes, never from the compressed ones.
  tavu::http::MemoryFile png{"asset/LICENSE", std::string_view("\x89PNG\r\n\x1A\n", 8), mtime,
                             "\x1F\x8B\x08"};
  Handler h = [&](tavu::http::Response& res, tavu::http::Request& req) {
    return tavu::http::serveMemory(res, req, png);
  };
  // The client accepts gzip, so the compressed form is the one chosen. Sniffing its leading 1F 8B
  // would have pointed to gzip instead of image/png.
  std::string out = answer("GET", "/LICENSE", {{"Accept-Encoding", "gzip"}}, h);
  EXPECT_EQ(headerValue(out, "Content-Type"), "image/png");
}

// Whether documents are sandboxed is the caller's choice: shared files are, the program's
// own pages are not.
TEST(StaticFile, SandboxIsTheCallersChoice) {
  tavutest::TempDir dir;
  std::string page = dir.write("p.html", "<script>x</script>");
  dir.write("d/f.txt", "f");
  std::string pic = dir.write("p.png", "\x89PNG\r\n\x1A\n");
  struct Case {
    std::string path;
    std::string real;
    bool sandbox;
    std::string policy;
  };
  // The policy depends on the type as well as on the option: a PNG gets none even with the sandbox
  // on. A directory answer is treated like an HTML page.
  const std::vector<Case> cases = {
      {"/p.html", page, true, "sandbox"},
      {"/p.html", page, false, ""},
      {"/d/", dir.file("d"), true, "sandbox"},
      {"/d/", dir.file("d"), false, ""},
      {"/p.png", pic, true, ""},
      {"/p.png", pic, false, ""},
  };
  for (const auto& c : cases) {
    Handler h = [&](tavu::http::Response& res, tavu::http::Request& req) {
      return tavu::http::serveFile(res, req, c.real, {.sandboxActive = c.sandbox});
    };
    std::string out = answer("GET", c.path, {}, h);
    EXPECT_EQ(out.substr(9, 3), "200") << c.path;
    EXPECT_EQ(headerValue(out, "Content-Security-Policy"), c.policy) << c.path << " " << c.sandbox;
  }
  // Left out, the sandbox holds.
  Handler plain = [&](tavu::http::Response& res, tavu::http::Request& req) {
    return tavu::http::serveFile(res, req, page);
  };
  EXPECT_EQ(headerValue(answer("GET", "/p.html", {}, plain), "Content-Security-Policy"), "sandbox");
  // The 0 is the modification time and the empty braces are the absent compressed form.
  tavu::http::MemoryFile own{"asset/index.html", "<html>", 0, {}};
  Handler asset = [&](tavu::http::Response& res, tavu::http::Request& req) {
    return tavu::http::serveMemory(res, req, own, {.sandboxActive = false});
  };
  std::string out = answer("GET", "/", {}, asset);
  EXPECT_EQ(headerValue(out, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(out, "Content-Security-Policy"), "");
  // A modification time of 0 means that none is known, so no date is sent rather than one from
  // 1970.
  EXPECT_EQ(headerValue(out, "Last-Modified"), "");
}

// Parameters after the semicolon and letter case are ignored, and a +xml ending is enough to be
// active. The comparison is not by prefix: application/xml is active, application/xml-dtd is not.
// Scripts and style sheets served on their own count as passive.
TEST(StaticFile, ActiveTypes) {
  for (const char* t :
       {"text/html", "TEXT/HTML; charset=utf-8", "application/xhtml+xml", "image/svg+xml",
        "text/xml; charset=utf-8", "application/xml", "application/rss+xml", "text/xsl"})
    EXPECT_TRUE(tavu::http::isActiveContentType(t)) << t;
  for (const char* t : {"text/plain; charset=utf-8", "application/pdf", "image/png", "video/mp4",
                        "audio/mpeg", "text/css", "text/javascript", "application/json",
                        "application/octet-stream", "application/xml-dtd", ""})
    EXPECT_FALSE(tavu::http::isActiveContentType(t)) << t;
  // Bytes alone never name a document or a script.
  using tavu::http::sniffPassiveContentType;
  // sniffContentType calls such bytes text/html. The passive variant falls back to plain text for
  // markup, yet still recognises formats such as PDF.
  EXPECT_EQ(sniffPassiveContentType("<!DOCTYPE html><script>"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffPassiveContentType("<?xml version=\"1.0\"?><svg/>"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffPassiveContentType("%PDF-1.4"), "application/pdf");
}

// For handlers that resolved the request themselves: a file is just a file whatever the
// request path says, and only regular files are content.
TEST(StaticFile, ServeRegularFile) {
  tavutest::TempDir dir;
  std::string index = dir.write("site/index.html", "<p>x</p>");
  std::string fifo = dir.file("pipe");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A handler
  // that opened it that way would hang the test instead of answering 403.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string real;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status;
    std::string body;
  };
  // The real path alone decides: a trailing slash or .. in the request path changes nothing. Bytes
  // 1-2 of <p>x</p> are "p>".
  const std::vector<Case> cases = {
      {"/webdav/site/index.html", index, {}, "200", "<p>x</p>"},
      {"/webdav/site/index.html/", index, {}, "200", "<p>x</p>"},
      {"/webdav/a/../b", index, {{"Range", "bytes=1-2"}}, "206", "p>"},
      {"/webdav/site", dir.file("site"), {}, "403", "403 Forbidden"},
      {"/webdav/pipe", fifo, {}, "403", "403 Forbidden"},
      {"/webdav/none", dir.file("none"), {}, "404", "404 page not found"},
  };
  for (const auto& c : cases) {
    Handler h = [&](tavu::http::Response& res, tavu::http::Request& req) {
      return tavu::http::serveRegularFile(res, req, c.real);
    };
    std::string out = answer("GET", c.path, c.headers, h);
    EXPECT_EQ(out.substr(9, 3), c.status) << c.path;
    EXPECT_EQ(bodyOf(out), c.body) << c.path;
  }
}

// A handler that knows its bodies' entity tags (WebDAV) sets one, and the conditional
// headers are judged by it.
TEST(StaticFile, EntityTagSetByTheCaller) {
  tavutest::TempDir dir;
  std::string file = dir.write("f.txt", "0123456789");
  // The quotes belong to the tag, as they do in the header.
  const std::string tag = "\"a-b-c\"";
  struct Case {
    std::pair<std::string, std::string> header;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"If-None-Match", tag}, "304"},
      {{"If-None-Match", "\"other\""}, "200"},
      {{"If-Match", tag}, "200"},
      {{"If-Match", "\"other\""}, "412"},
  };
  Handler h = [&](tavu::http::Response& res, tavu::http::Request& req) {
    // Must come before the serving call, which compares the request's conditions with the tag
    // already on the response.
    res.setHeader("ETag", tag);
    return tavu::http::serveRegularFile(res, req, file);
  };
  for (const auto& c : cases) {
    std::string out = answer("GET", "/f.txt", {c.header}, h);
    EXPECT_EQ(out.substr(9, 3), c.status) << c.header.first << " " << c.header.second;
    // The tag stays on the 304 and 412 answers too.
    EXPECT_EQ(headerValue(out, "ETag"), tag);
  }
  // If-Range lets the range stand while the tag still matches, so bytes 2-3 give "23". With
  // another tag the client would get the whole file and status 200.
  std::string part = answer("GET", "/f.txt", {{"Range", "bytes=2-3"}, {"If-Range", tag}}, h);
  EXPECT_EQ(part.substr(9, 3), "206");
  EXPECT_EQ(bodyOf(part), "23");
}

}  // namespace
