// File downloads under /tavu/shared: content, validators, conditional and range requests,
// redirects and directory pages, as a browser or a download manager sees them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// The same instant as kMtimeText, in Unix seconds, so a change to one must be made to the other.
// kBefore and kAfter lie one second to either side, the smallest step an HTTP date can express,
// and so probe the exact edge of the date comparisons.
constexpr time_t kMtime = 1700000000;
const std::string kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
// Twenty bytes whose position gives the character: offset 2 holds '2', offset 10 holds 'a' and
// offset 19 holds 'j'. The expected range bodies and the "/20" totals in the range tests depend on
// this length and order.
const std::string kDigits = "0123456789abcdefghij";

// Bytes that differ at every offset of a large file, so a misplaced chunk shows.
std::string bigContent(size_t size = 1536 * 1024 + 7) {
  std::string s(size, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  return s;
}

// MultipleRanges fills this by position, so the order of the members is part of its use. A header
// missing from a part leaves its string empty, which then fails the comparison there.
struct Part {
  std::string contentRange;
  std::string contentType;
  std::string data;
};

// The parts of a multipart/byteranges body; nullopt when the framing is broken.
std::optional<std::vector<Part>> parseByteranges(const std::string& body,
                                                 const std::string& boundary) {
  const std::string delim = "--" + boundary;
  // The body must open with the delimiter line itself, with no preamble. A body shorter than that
  // compares unequal and is rejected too.
  if (body.compare(0, delim.size() + 2, delim + "\r\n") != 0) return std::nullopt;
  std::vector<Part> parts;
  size_t pos = delim.size() + 2;
  // At the top of each turn pos stands on the first header line of a part. The loop ends only by
  // returning: the parts after a proper closing delimiter, or nullopt at the first break in the
  // framing.
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return std::nullopt;
    Part p;
    size_t line = pos;
    // The last header line ends exactly at headEnd, so line then becomes headEnd + 2 and the loop
    // stops before the blank line.
    while (line < headEnd) {
      size_t eol = body.find("\r\n", line);
      if (eol > headEnd) eol = headEnd;
      std::string h = body.substr(line, eol - line);
      // 15 and 14 are the lengths of the prefixes including the space. The match is
      // case-sensitive, so the server has to spell these part headers exactly so.
      if (h.rfind("Content-Range: ", 0) == 0) p.contentRange = h.substr(15);
      if (h.rfind("Content-Type: ", 0) == 0) p.contentType = h.substr(14);
      line = eol + 2;
    }
    size_t dataStart = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data: in "01\r\n--B"
    // the part holds just "01".
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string::npos) return std::nullopt;
    p.data = body.substr(dataStart, next - dataStart);
    parts.push_back(p);
    pos = next + 2 + delim.size();
    // Two dashes after the delimiter close the body, and nothing may follow their line break, so
    // trailing bytes count as broken framing. Otherwise a plain line break must lead to the next
    // part's headers.
    if (body.compare(pos, 4, "--\r\n") == 0)
      return pos + 4 == body.size() ? std::optional(parts) : std::nullopt;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
  }
}

// The target is pasted in unchanged, so dot-dot elements and backslashes reach the server exactly
// as written. "Connection: close" asks the server to end the connection after its reply.
std::string rawGet(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The tests share one directory and one server, started once for the suite. They may therefore add
// files but must not change those made here; RefusedPaths adds one to the top directory, whose
// listing is not compared anywhere.
class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    share_ = std::make_unique<TempDir>();
    auto& d = *share_;
    setMtime(d.write("ranges.txt", kDigits), kMtime);
    setMtime(d.write("notes", "plain words without an extension\n"), kMtime);
    // The explicit length 16 is needed because the bytes contain NULs; without it the string would
    // end after the first 8.
    setMtime(d.write("pic", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)), kMtime);
    setMtime(d.write("data.json", "{}"), kMtime);
    setMtime(d.write("big.bin", bigContent()), kMtime);
    d.write("docs/a<b>&c.txt", "escaped name");
    d.write("docs/.hidden", "h");
    d.write("docs/x:y.txt", "colon");
    d.mkdir("docs/sub");
    d.write("site/index.html", "<h1>site</h1>");
    d.write("site/other.txt", "other");
    // This has to come after the entries of docs are made, since creating an entry updates the
    // directory's own modification time. The listing's Last-Modified check relies on it.
    setMtime(d.file("docs"), kMtime);
    server_ = std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + d.path()});
  }
  // The server goes first, so that it does not outlive the directory it is serving.
  static void TearDownTestSuite() {
    server_.reset();
    share_.reset();
  }
  // A fatal failure here makes gtest skip the test body, so a server that did not start is
  // reported with its error output instead of a row of failed requests.
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->err(); }

  // The path starts with a slash and is appended to the download prefix as it stands, so callers
  // do any percent-encoding. Each header is a whole "Name: value" line.
  static HttpReply get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return request(server_->port(), "GET", "/tavu/shared" + path, headers);
  }

  static inline std::unique_ptr<TempDir> share_;
  static inline std::unique_ptr<TavuServer> server_;
};

TEST_F(Download, WholeFilesWithTypesAndValidators) {
  struct Case {
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/ranges.txt", "text/plain; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},  // no extension: sniffed as text
      {"/pic", "image/png"},                    // no extension: sniffed from the header
      {"/data.json", "application/json"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    // substr(1) drops the leading slash to turn the URL path into a name in the share: "/notes" is
    // compared with the file "notes" as read back from disk.
    EXPECT_EQ(r.body, readFile(share_->file(c.path.substr(1)))) << c.path;
    // value_or("") turns an absent header into an ordinary mismatch, so the remaining checks still
    // run.
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.path;
    EXPECT_EQ(r.header("last-modified").value_or(""), kMtimeText) << c.path;
    EXPECT_EQ(r.header("accept-ranges").value_or(""), "bytes") << c.path;
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff") << c.path;
    EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(r.body.size())) << c.path;
  }
}

TEST_F(Download, LargeFileArrivesIntact) {
  const std::string want = bigContent();
  auto r = get("/big.bin");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(want.size()));
  EXPECT_EQ(r.body.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings of 1.5 MB;
  // the size check before it gives the useful detail.
  EXPECT_TRUE(r.body == want);

  // A range that starts and ends off any block boundary.
  auto part = get("/big.bin", {"Range: bytes=1000003-1300006"});
  ASSERT_EQ(part.status, 206);
  // Both ends of a byte range are inclusive, hence 1300006 - 1000003 + 1 = 300004 bytes.
  EXPECT_TRUE(part.body == want.substr(1000003, 300004));
}

// The file goes out in pieces whose first one depends on where the range starts and how much
// follows: ranges on and off page boundaries, of exactly one piece, one byte more, and of
// several, each byte in its place.
TEST_F(Download, RangesAroundTheSendPieces) {
  const std::string want = bigContent();
  constexpr size_t kPiece = 256 * 1024;
  struct Case {
    size_t first;
    size_t length;
  };
  const std::vector<Case> cases = {
      {0, kPiece},           {0, kPiece + 1},
      {4096, kPiece - 4096}, {4096, kPiece + 1},
      {8192, 3 * kPiece},    {2048, kPiece + 2048},
      {kPiece, kPiece + 7},  {1, 4 * kPiece},
      {4095, kPiece + 1},    {want.size() - kPiece - 1, kPiece + 1},
  };
  for (const auto& c : cases) {
    std::string range =
        "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1);
    auto r = get("/big.bin", {"Range: " + range});
    ASSERT_EQ(r.status, 206) << range;
    EXPECT_EQ(r.body.size(), c.length) << range;
    EXPECT_TRUE(r.body == want.substr(c.first, c.length)) << range;
  }
}

// A client with a small receive buffer that takes a file larger than any socket buffer in
// small bites: the server's sends find the socket buffer full and hand over less than they
// offered, again and again, and the next ones go on from wherever those ended.
TEST_F(Download, SmallBitesOfASmallWindowArriveIntact) {
  const std::string want = bigContent((size_t(12) << 20) + 7);
  share_->write("window.bin", want);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int rcvbuf = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server_->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string get = rawGet("/tavu/shared/window.bin");
  ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string raw;
  char buf[1500];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw.size() - headEnd - 4, want.size());
  EXPECT_TRUE(raw.compare(headEnd + 4, std::string::npos, want) == 0);
}

TEST_F(Download, ConditionalRequests) {
  struct Case {
    std::string header;
    int status;
  };
  // The file counts as modified only when its time is later than the given date, so the equal date
  // gives 304 for If-Modified-Since and 200 for If-Unmodified-Since. An unreadable date is
  // ignored, while the older form with a full weekday and two-digit year is understood. "*"
  // matches any existing file, but a named tag cannot match a file that carries none.
  const std::vector<Case> cases = {
      {"If-Modified-Since: " + kMtimeText, 304},
      {"If-Modified-Since: " + kAfter, 304},
      {"If-Modified-Since: " + kBefore, 200},
      {"If-Modified-Since: not a date", 200},
      {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", 304},
      {"If-Unmodified-Since: " + kBefore, 412},
      {"If-Unmodified-Since: " + kMtimeText, 200},
      {"If-Unmodified-Since: not a date", 200},
      {"If-None-Match: *", 304},
      {"If-Match: \"some-tag\"", 412},
      {"If-Match: *", 200},
  };
  for (const auto& c : cases) {
    auto r = get("/ranges.txt", {c.header});
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.header;
      EXPECT_EQ(r.header("last-modified").value_or(""), kMtimeText) << c.header;
    }
    if (c.status == 200) EXPECT_EQ(r.body, kDigits) << c.header;
  }
  // An If-None-Match naming some tag decides alone (files carry none): If-Modified-Since is
  // then not consulted.
  auto both = get("/ranges.txt", {"If-None-Match: \"x\"", "If-Modified-Since: " + kMtimeText});
  // The same date alone gives 304 in the table above, so 200 here shows that it was not looked at.
  EXPECT_EQ(both.status, 200);
}

TEST_F(Download, SingleRanges) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string contentRange;  // "" when none is expected
  };
  // With 20 bytes, "-3" means the last three, 17 to 19, and an end of 100 is cut back to 19. A
  // start of 20 is already past the end and gives 416 with the size alone. A malformed range, two
  // ranges that add up to 40 bytes, or an If-Range that does not match the file's date all fall
  // back to the whole file.
  const std::vector<Case> cases = {
      {{"Range: bytes=2-5"}, 206, "2345", "bytes 2-5/20"},
      {{"Range: bytes=-3"}, 206, "hij", "bytes 17-19/20"},
      {{"Range: bytes=18-"}, 206, "ij", "bytes 18-19/20"},
      {{"Range: bytes=15-100"}, 206, "fghij", "bytes 15-19/20"},
      {{"Range: bytes=20-"}, 416, "", "bytes */20"},
      {{"Range: bytes=x-y"}, 200, kDigits, ""},
      {{"Range: bytes=0-19,0-19"}, 200, kDigits, ""},
      {{"Range: bytes=2-5", "If-Range: " + kMtimeText}, 206, "2345", "bytes 2-5/20"},
      {{"Range: bytes=2-5", "If-Range: " + kBefore}, 200, kDigits, ""},
      {{"Range: bytes=2-5", "If-Range: \"some-tag\""}, 200, kDigits, ""},
  };
  for (const auto& c : cases) {
    std::string what = c.headers.front() + (c.headers.size() > 1 ? ", " + c.headers[1] : "");
    auto r = get("/ranges.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << what;
    // For 416 the body is left unchecked; the status and Content-Range carry the answer.
    if (c.status != 416) EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.header("content-range").value_or(""), c.contentRange) << what;
  }
}

TEST_F(Download, MultipleRanges) {
  auto r = get("/ranges.txt", {"Range: bytes=0-1, 5-6,-2"});
  ASSERT_EQ(r.status, 206) << r.raw;
  std::string type = r.header("content-type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Fatal, because the boundary is cut from behind this prefix and would be meaningless without
  // it.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // The announced length is the exact length of what follows.
  size_t headEnd = r.raw.find("\r\n\r\n");
  // Counted on the raw reply, from behind the 4 bytes of the blank line, so the check does not
  // depend on how the reply was parsed.
  EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(r.raw.size() - headEnd - 4));

  auto parts = parseByteranges(r.body, boundary);
  ASSERT_TRUE(parts) << r.body;
  ASSERT_EQ(parts->size(), 3u);
  const std::vector<Part> want = {
      {"bytes 0-1/20", "text/plain; charset=utf-8", "01"},
      {"bytes 5-6/20", "text/plain; charset=utf-8", "56"},
      {"bytes 18-19/20", "text/plain; charset=utf-8", "ij"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*parts)[i].contentRange, want[i].contentRange) << i;
    EXPECT_EQ((*parts)[i].contentType, want[i].contentType) << i;
    EXPECT_EQ((*parts)[i].data, want[i].data) << i;
  }

  // Many small parts are answered with the whole file, not assembled.
  std::string many = "Range: bytes=0-0";
  // Builds 17 one-byte ranges, "0-0,1-1" up to "16-16". Their data adds up to 17 bytes, less than
  // the file's 20, so this differs from the "0-19,0-19" case, where the data alone exceeds the
  // file.
  for (int i = 1; i < 17; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  auto whole = get("/ranges.txt", {many});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kDigits);
}

TEST_F(Download, DirectoriesAndRedirects) {
  struct Case {
    std::string target;
    std::string location;
  };
  // A directory gains its slash, a file loses one, and index.html gives way to its directory; a
  // query is carried over. In the last case the path comes back re-encoded: %3C and %3E stay
  // escaped, but %26 returns as a plain "&".
  const std::vector<Case> redirects = {
      {"/tavu/shared/docs", "/tavu/shared/docs/"},
      {"/tavu/shared/docs?x=1&y=2", "/tavu/shared/docs/?x=1&y=2"},
      {"/tavu/shared/site/index.html", "/tavu/shared/site/"},
      {"/tavu/shared/site/index.html?v=3", "/tavu/shared/site/?v=3"},
      {"/tavu/shared/ranges.txt/", "/tavu/shared/ranges.txt"},
      {"/tavu/shared/docs/a%3Cb%3E%26c.txt/", "/tavu/shared/docs/a%3Cb%3E&c.txt"},
  };
  for (const auto& c : redirects) {
    auto r = request(server_->port(), "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location").value_or(""), c.location) << c.target;
  }

  auto list = get("/docs/");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(list.header("last-modified").value_or(""), kMtimeText);
  // Sorted by name, hidden entries included, directories marked; names only ever as text, and
  // a name with a colon cannot pose as a URL scheme.
  EXPECT_EQ(list.body,
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a%3Cb%3E&amp;c.txt\">a&lt;b&gt;&amp;c.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./x:y.txt\">x:y.txt</a>\n"
            "</pre>\n");
  // A listing is validated by the directory's own modification time, just as a file is by its own.
  EXPECT_EQ(get("/docs/", {"If-Modified-Since: " + kMtimeText}).status, 304);

  // The listed link, resolved against the directory, downloads the file.
  auto escaped = get("/docs/a%3Cb%3E&c.txt");
  EXPECT_EQ(escaped.status, 200);
  EXPECT_EQ(escaped.body, "escaped name");

  // A directory holding index.html answers with that page and not with a listing, so other.txt is
  // not mentioned.
  auto site = get("/site/");
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body, "<h1>site</h1>");
  EXPECT_EQ(site.header("content-type").value_or(""), "text/html; charset=utf-8");
}

TEST_F(Download, RefusedPaths) {
  auto missing = get("/no-such-file.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header("x-content-type-options").value_or(""), "nosniff");
  // A regular file used as if it were a directory counts as not found, not as a server failure.
  EXPECT_EQ(get("/ranges.txt/more").status, 404);

  // Dot-dot elements are refused however they are spelled, even where they would resolve.
  for (std::string target : {"/tavu/shared/docs/../ranges.txt", "/tavu/shared/docs/%2e%2e/notes",
                             "/tavu/shared/docs\\..\\notes", "/tavu/shared/docs/.."}) {
    // Sent as raw text so that nothing on the client side can tidy the path first. The first three
    // targets would resolve to existing files, which shows that the spelling alone is refused.
    auto r = parseReply(rawExchange(server_->port(), rawGet(target)));
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "invalid URL path") << target;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8") << target;
  }
  // A name merely containing two dots is an ordinary name.
  share_->write("v..1.txt", "dots");
  EXPECT_EQ(get("/v..1.txt").body, "dots");
}

// A download is judged and opened in one step where no link lies on the way;
// everything else takes the longer way, with the same answers.
TEST_F(Download, LinksOnTheWayAndEntriesThatAreNoFiles) {
  share_->write("way/inner/target.txt", "through links");
  ASSERT_EQ(::symlink("inner", share_->file("way/innerlink").c_str()), 0);
  ASSERT_EQ(::symlink("inner/target.txt", share_->file("way/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("innerlink/target.txt", share_->file("way/both").c_str()), 0);
  ASSERT_EQ(::mkfifo(share_->file("way/pipe").c_str(), 0644), 0);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/way/inner/target.txt", 200, "through links"},
      {"/way/innerlink/target.txt", 200, "through links"},  // a link in the middle
      {"/way/filelink", 200, "through links"},              // a link as the last element
      {"/way/both", 200, "through links"},
      {"/way/pipe", 403, "403 Forbidden"},  // nobody writes to it: opening must not wait
      {"/way/inner", 301, ""},
      {"/way/innerlink", 301, ""},
      {"/way/missing", 404, "404 page not found"},
  };
  for (int round = 0; round < 2; ++round) {  // the second on kept connections' threads too
    for (const Case& c : cases) {
      HttpReply r = get(c.path);
      EXPECT_EQ(r.status, c.status) << c.path;
      if (c.status != 301) EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  HttpReply head = request(server_->port(), "HEAD", "/tavu/shared/way/inner/target.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "13");
  EXPECT_EQ(head.body, "");
}

// Browsers give downloads up all the time (a cancelled save, a seek in a video): the
// connection is reset while the file is still on its way.
TEST(DownloadOutcomes, EveryDownloadIsLoggedAndAbandonedOnesHarmNothing) {
  // This test has its own share and server because it counts log lines exactly, and requests from
  // other tests would disturb the counts.
  TempDir share;
  // Sparse, and far larger than any socket buffer, so every reset lands mid-stream.
  ASSERT_EQ(::truncate(share.write("huge.bin", "").c_str(), off_t(4) << 30), 0);
  share.write("small.txt", "small");
  share.mkdir("dir");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/missing.txt").status, 404);
  // The redirect for the missing slash is logged as a download of '/dir' as well, which the last
  // count below expects.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/dir").status, 301);

  constexpr int kAbandoned = 10;
  for (int i = 0; i < kAbandoned; ++i) {
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0) << "the server is gone after " << i << " abandoned downloads";
    const std::string get = rawGet("/tavu/shared/huge.bin");
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    size_t got = 0;
    char buf[65536];
    // Reading 8 MiB of the 4 GiB first proves that the transfer is under way before it is broken
    // off. An early end of the stream leaves the loop and fails the check after it.
    while (got < (size_t(8) << 20)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_GE(got, size_t(8) << 20) << "attempt " << i;
    // Lingering switched on with a time of 0 makes close() reset the connection and drop pending
    // data, where a plain close would normally end it in an orderly way.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }

  // Logged after serving, whatever came of it.
  EXPECT_TRUE(eventually([&] {
    // One copy of the output serves all three counts, so they describe the same moment. They are
    // compared for equality, so a line logged twice fails as well.
    const std::string out = s.out();
    return countOf(out, " - 127.0.0.1 - user() download '/huge.bin'\r\n") == kAbandoned &&
           countOf(out, " - 127.0.0.1 - user() download '/missing.txt'\r\n") == 1 &&
           countOf(out, " - 127.0.0.1 - user() download '/dir'\r\n") == 1;
  })) << s.out();
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/small.txt").body, "small");
}

}  // namespace
