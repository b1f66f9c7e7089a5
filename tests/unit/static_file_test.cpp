#include "http/static_file.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "tavu_process.h"

namespace {

using tavu::http::ByteRange;
using tavu::http::contentTypeByExtension;
using tavu::http::parseHttpDate;
using tavu::http::parseRanges;
using tavu::http::RangeKind;
using tavu::http::sniffContentType;

namespace asio = boost::asio;

// Collects what a response writes; file bytes come through the base class's pread loop.
class CaptureStream : public tavu::http::Stream {
 public:
  asio::awaitable<size_t> readSome(asio::mutable_buffer) override { co_return 0; }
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
  tavu::http::Response res(stream, method == "HEAD", false);
  asio::io_context io;
  // As the connection loop does: the handler, then whatever the response still holds.
  auto run = [&]() -> asio::awaitable<void> {
    co_await tavu::http::serveFile(res, req, realPath);
    co_await res.finish();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return stream.out;
}

// A header of the response's head (the body is not searched).
std::string headerValue(const std::string& raw, const std::string& name) {
  std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// "bytes=0-0,2-2,..." with `n` parts.
std::string manyParts(int n) {
  std::string h = "bytes=";
  for (int i = 0; i < n; ++i)
    h += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return h;
}

TEST(StaticFile, ParseRanges) {
  struct Case {
    std::string header;
    uint64_t size;
    RangeKind kind;
    std::vector<ByteRange> ranges;
  };
  const auto whole = RangeKind::Whole;
  const auto partial = RangeKind::Partial;
  const auto none = RangeKind::Unsatisfiable;
  std::vector<ByteRange> sixteen;
  for (uint64_t i = 0; i < 16; ++i) sixteen.push_back({2 * i, 1});
  const std::vector<Case> cases = {
      {"", 1000, whole, {}},
      {"bytes=0-99", 1000, partial, {{0, 100}}},
      {"bytes=500-", 1000, partial, {{500, 500}}},
      {"bytes=-200", 1000, partial, {{800, 200}}},
      {"bytes=-2000", 1000, partial, {{0, 1000}}},
      {"bytes=990-2000", 1000, partial, {{990, 10}}},
      {"bytes=0-99999999999999999999999", 1000, partial, {{0, 1000}}},
      {"bytes=999-999", 1000, partial, {{999, 1}}},
      {"BYTES = 0-9", 1000, partial, {{0, 10}}},
      {"bytes=0-0,-1", 1000, partial, {{0, 1}, {999, 1}}},
      {"bytes= 20-29 , 0-9", 1000, partial, {{20, 10}, {0, 10}}},
      {"bytes=0-9,,20-29,", 1000, partial, {{0, 10}, {20, 10}}},
      {"bytes=0-9,5-14", 1000, partial, {{0, 10}, {5, 10}}},
      {"bytes=1000-,0-9", 1000, partial, {{0, 10}}},
      {manyParts(16), 1000, partial, sixteen},
      // Unsatisfiable: nothing of the file is asked for.
      {"bytes=1000-", 1000, none, {}},
      {"bytes=1000-2000,5000-", 1000, none, {}},
      {"bytes=99999999999999999999-", 1000, none, {}},
      {"bytes=-0", 1000, none, {}},
      // An empty file is sent whole whatever is asked.
      {"bytes=0-", 0, whole, {}},
      {"bytes=-5", 0, whole, {}},
      // Too many parts, or parts adding up to more than the file.
      {manyParts(17), 1000, whole, {}},
      {"bytes=0-999,0-999", 1000, whole, {}},
      {"bytes=0-599,400-999", 1000, whole, {}},
      {"bytes=-1,-1", 1, whole, {}},
      // Malformed: ignored.
      {"bytes=abc", 1000, whole, {}},
      {"bytes=5-1", 1000, whole, {}},
      {"bytes=-", 1000, whole, {}},
      {"bytes=--5", 1000, whole, {}},
      {"bytes=1-2-3", 1000, whole, {}},
      {"bytes=+1-2", 1000, whole, {}},
      {"bytes=0-9,x", 1000, whole, {}},
      {"bytes 0-9", 1000, whole, {}},
      {"items=0-9", 1000, whole, {}},
      {"bytes=", 1000, whole, {}},
  };
  for (const auto& c : cases) {
    auto r = parseRanges(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header << " size " << c.size;
    EXPECT_EQ(r.ranges, c.ranges) << c.header << " size " << c.size;
  }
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
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeByExtension(name), type) << name;
}

TEST(StaticFile, SniffContentType) {
  using namespace std::string_literals;
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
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
  for (const auto& [head, type] : cases) EXPECT_EQ(sniffContentType(head), type) << head;
  // Only the first 512 bytes count: binary after them does not matter.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
}

TEST(StaticFile, ParseHttpDate) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::vector<std::pair<std::string, std::optional<time_t>>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Sat, 01 Jan 2050 00:00:00 GMT", 2524608000},
      {"Wednesday, 01-Jan-25 00:00:00 GMT", 1735689600},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseHttpDate(text), want) << text;
  // What the server writes, it reads back.
  for (time_t v : {time_t{1}, time_t{1700000000}, time_t{4102444799}})
    EXPECT_EQ(parseHttpDate(tavu::http::httpDate(v)), v);
}

// HEAD answers as GET would, header for header, and sends no byte of the body.
TEST(StaticFile, HeadMatchesGetWithoutBody) {
  tavutest::TempDir dir;
  std::string file = dir.write("f.txt", "0123456789abcdefghij");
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
    EXPECT_EQ(head.size(), headEnd + 4) << what;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), get.substr(0, get.find("\r\n"))) << what;
    for (const char* name : {"Content-Length", "Content-Range", "Last-Modified", "Accept-Ranges"})
      EXPECT_EQ(headerValue(head, name), headerValue(get, name)) << what << " " << name;
    EXPECT_EQ(std::to_string(get.size() - getEnd - 4), headerValue(get, "Content-Length")) << what;
  }
}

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
    std::pair<std::string, std::string> header;
    std::string status;
  };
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
  size_t before = openDescriptors();
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.first.empty()) headers.push_back(c.header);
    std::string out = serve("GET", c.path, headers, c.real);
    EXPECT_EQ(out.substr(9, 3), c.status) << c.path << " " << c.header.second;
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
