/*
 * Tests the reading of multipart forms on three levels: the parser that turns pieces of a body
 * into events, the form reader that makes values and files of them in a FormData, and a Request
 * that draws the pieces from a body source as they are needed. Results must not depend on where
 * pieces end. File content stays in memory up to an allowance, goes to temporary files beyond it,
 * or is written to a descriptor chosen by a sink. Tests that count temporary files point TMPDIR at
 * a directory of their own.
 */
#include "http/multipart.h"
#include "fake_body.h"
#include "http/form.h"
#include "http/request.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tavu::http::BodySource;
using tavu::http::FilePart;
using tavu::http::FormData;
using tavu::http::Headers;
using tavu::http::MultipartFormReader;
using tavu::http::MultipartParser;
using tavu::http::PartHeaders;
using tavu::http::Request;

// Writes what the parser reports as one text, the content of each part as one piece, so that
// runs with different splits of the body compare equal when the parser is right.
struct Transcript {
  // `text` is the finished record and `data` the content of the part under way, which joins it
  // when the part ends. A part that is cut off therefore shows its headers without content.
  std::string text;
  std::string data;
  bool refuseData = false;

  // The handlers hold a pointer to this object, so it must stay in place and outlive the parser
  // that uses them.
  MultipartParser::Events events() {
    return {[this](const PartHeaders& h) {
              text += "[";
              for (auto& [n, v] : h) text += n + ":" + v + "|";
              text += "]";
              data.clear();
              return true;
            },
            [this](std::string_view d) {
              data.append(d);
              return !refuseData;
            },
            [this] {
              text += "<" + data + ">";
              return true;
            }};
  }
};

struct Outcome {
  std::string text;
  bool ok;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok " : "failed ") << o.text;
}

Outcome parsePieces(std::string_view boundary, const std::vector<std::string_view>& pieces) {
  Transcript t;
  MultipartParser p(boundary, t.events());
  bool ok = true;
  // The feed stands first in the condition, so the pieces after a failure are still fed. A parser
  // that recovered and reported further parts would show in the text.
  for (auto piece : pieces) ok = p.feed(piece) && ok;
  ok = p.finish() && ok;
  return {t.text, ok};
}

TEST(MultipartParser, AnySplitOfTheBodyGivesTheSameParts) {
  struct Case {
    std::string boundary;
    std::string body;
    std::string expected;
  };
  // The contents hold near misses of the delimiter: a longer boundary word, one cut short, and one
  // followed by a single dash. The second body has no preamble, a part with neither headers nor
  // content, and no line break at its end.
  const std::vector<Case> cases = {
      {"XyZ",
       "preamble --XyZ not at a line start\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n"
       "\r\n"
       "hello\r\n"
       "--XyZ \t\r\n"  // whitespace after a boundary is allowed
       "content-disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n"
       "\r\n"
       "\r\n--XyZa\r\n--Xy\r\r\n-\r\n--XyZ-x\r\n\r\n"
       "\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"empty\"\r\n"
       "\r\n"
       "\r\n--XyZ--\r\n"
       "epilogue\r\n--XyZ\r\nignored",
       "[Content-Disposition:form-data; name=\"a\"|]<hello>"
       "[content-disposition:form-data; name=\"f\"; filename=\"x.bin\"|"
       "Content-Type:application/octet-stream|]<\r\n--XyZa\r\n--Xy\r\r\n-\r\n--XyZ-x\r\n\r\n>"
       "[Content-Disposition:form-data; name=\"empty\"|]<>"},
      {"b", "--b\r\nA: 1\r\n\r\n1\r\n--b\r\n\r\n\r\n--b--", "[A:1|]<1>[]<>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome want{c.expected, true};
    std::string_view body = c.body;
    EXPECT_EQ(parsePieces(c.boundary, {body}), want);
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(parsePieces(c.boundary, bytes), want);
    // Every pair of cuts, i up to j, makes three pieces. Equal or outermost cuts give empty
    // pieces, which must change nothing.
    for (size_t i = 0; i <= body.size(); ++i) {
      for (size_t j = i; j <= body.size(); ++j) {
        auto got =
            parsePieces(c.boundary, {body.substr(0, i), body.substr(i, j - i), body.substr(j)});
        // Stops at the first difference, as a single fault could otherwise be reported for
        // thousands of splits.
        if (got != want) {
          ADD_FAILURE() << "split at " << i << " and " << j << ": " << got;
          return;
        }
      }
    }
  }
}

// Large pieces are parsed where they lie and only an undecided tail is carried over, joined
// with a few KiB of the next piece: the parts must not depend on where the pieces end,
// around the join's size above all.
TEST(MultipartParser, LargePiecesGiveTheSamePartsAsTheWholeBody) {
  std::string content;
  // Each run of letters is one longer than the last, so the look-alikes fall at ever different
  // distances from the ends of the pieces.
  for (size_t i = 0; content.size() < 40000; ++i) {
    content += std::string(i % 4093 + 1, char('a' + i % 26));
    // Look-alikes of the delimiter, some of them cut off at the end of a line.
    static const char* kTricks[] = {"\r\n--Bnd0", "\r\n--Bn", "\r\n-", "\r\n--Bnd-x", "\r"};
    content += kTricks[i % 5];
  }
  // Longer than two pieces of 4096, so the header block too has to be put together from several.
  const std::string longHeader = "X-Long: " + std::string(10000, 'h');
  const std::string body = "--Bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + content +
                           "\r\n--Bnd\r\n" + longHeader + "\r\n\r\n" + content + "\r\n--Bnd--\r\n";
  // The record writes name, colon and value, without the space between: the first 6 characters are
  // the name X-Long, and the value starts at 8.
  const Outcome want{"[Content-Disposition:form-data; name=\"a\"|]<" + content + ">[" +
                         longHeader.substr(0, 6) + ":" + longHeader.substr(8) + "|]<" + content +
                         ">",
                     true};
  std::string_view whole = body;
  EXPECT_EQ(parsePieces("Bnd", {whole}), want);
  // Sizes just below, at and just above 4096 and its multiples, then one that leaves the body in
  // two pieces.
  for (size_t step : {size_t(4095), size_t(4096), size_t(4097), size_t(4100), size_t(8191),
                      size_t(12289), size_t(65536)}) {
    SCOPED_TRACE(step);
    std::vector<std::string_view> pieces;
    for (size_t i = 0; i < whole.size(); i += step) pieces.push_back(whole.substr(i, step));
    EXPECT_EQ(parsePieces("Bnd", pieces), want);
  }
  // A header block beyond the limit fails however it arrives.
  const std::string tooLong =
      "--Bnd\r\nX: " + std::string(MultipartParser::kHeaderLimit, 'v') + "\r\n\r\nx\r\n--Bnd--";
  // Small pieces, pieces just over 4096, and the whole text at once, so the limit is tested on
  // collected headers and on headers that lie complete in one piece.
  for (size_t step : {size_t(1000), size_t(4097), tooLong.size()}) {
    SCOPED_TRACE(step);
    std::vector<std::string_view> pieces;
    std::string_view all = tooLong;
    for (size_t i = 0; i < all.size(); i += step) pieces.push_back(all.substr(i, step));
    EXPECT_FALSE(parsePieces("Bnd", pieces).ok);
  }
}

// The delimiter search looks at many positions at once: the delimiter must be found at every
// offset within such a block, behind look-alikes whose first and last bytes match.
TEST(MultipartParser, DelimiterIsFoundAtEveryOffset) {
  for (size_t offset = 0; offset < 140; ++offset) {
    SCOPED_TRACE(offset);
    std::string content(offset, 'c');
    // The look-alike has the seven bytes of the real delimiter's length and differs in the sixth
    // alone. Replacing keeps the length, so the real delimiter still starts at `offset` within the
    // content.
    for (size_t at = 0; at + 7 <= content.size(); at += 23) content.replace(at, 7, "\r\n--Bxd");
    const std::string body =
        "--Bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + content + "\r\n--Bnd--\r\n";
    EXPECT_EQ(parsePieces("Bnd", {body}),
              (Outcome{"[Content-Disposition:form-data; name=\"a\"|]<" + content + ">", true}));
  }
}

TEST(MultipartParser, MalformedBodies) {
  struct Case {
    const char* what;
    std::string boundary;
    std::string body;
    bool ok;
    // Events already reported are not taken back: a fault in the second part leaves the first in
    // the record, and a missing end leaves "[]" without content.
    std::string completed;  // parts reported before the fault
  };
  const std::string longHeader = "X: " + std::string(MultipartParser::kHeaderLimit, 'v');
  // A boundary may have 70 characters at most, so the one of 71 fails although its body is
  // consistent. Text before the first delimiter is skipped, and so is a line that merely begins
  // like one.
  const std::vector<Case> cases = {
      {"empty body", "b", "", false, ""},
      {"no delimiter at all", "b", "hello world", false, ""},
      {"missing boundary", "", "--\r\n\r\nx\r\n----", false, ""},
      {"boundary too long", std::string(71, 'b'),
       "--" + std::string(71, 'b') + "\r\n\r\nx\r\n--" + std::string(71, 'b') + "--", false, ""},
      {"boundary of the longest length", std::string(70, 'b'),
       "--" + std::string(70, 'b') + "\r\n\r\nx\r\n--" + std::string(70, 'b') + "--", true,
       "[]<x>"},
      {"no closing delimiter", "b", "--b\r\n\r\nabc", false, "[]"},
      {"closing delimiter cut short", "b", "--b\r\n\r\nx\r\n--b-", false, "[]"},
      {"ends inside headers", "b", "--b\r\nA: 1\r\n", false, ""},
      {"header without colon", "b", "--b\r\nnocolon\r\n\r\nx\r\n--b--", false, ""},
      {"header with empty name", "b", "--b\r\n: v\r\n\r\nx\r\n--b--", false, ""},
      {"header name with a space", "b", "--b\r\nBad Name: v\r\n\r\nx\r\n--b--", false, ""},
      {"continuation before any header", "b", "--b\r\n cont\r\n\r\nx\r\n--b--", false, ""},
      {"continuation line", "b", "--b\r\nA: 1\r\n\t2\r\n\r\nx\r\n--b--", true, "[A:1 2|]<x>"},
      {"headers too large", "b", "--b\r\n" + longHeader + "\r\n\r\nx\r\n--b--", false, ""},
      {"fault in the second part", "b", "--b\r\nA: 1\r\n\r\nx\r\n--b\r\nbad\r\n\r\ny\r\n--b--",
       false, "[A:1|]<x>"},
      {"bare line feeds", "b", "--b\n\nx\n--b--", false, ""},
      {"boundary text with junk is preamble", "b", "--bjunk\r\n--b\r\n\r\nx\r\n--b--", true,
       "[]<x>"},
      {"closing delimiter without a final line break", "b", "--b\r\n\r\nx\r\n--b--", true, "[]<x>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsePieces(c.boundary, {c.body}), (Outcome{c.completed, c.ok}));
  }
}

TEST(MultipartParser, HandlerRefusalFailsTheParse) {
  // The refusal comes from the data handler, in the middle of a feed. The failure must last, so
  // finish() reports it too.
  Transcript t;
  t.refuseData = true;
  MultipartParser p("b", t.events());
  EXPECT_FALSE(p.feed("--b\r\n\r\nx\r\n--b--"));
  EXPECT_TRUE(p.failed());
  EXPECT_FALSE(p.finish());
}

// Builds one part with its delimiter line in front. `extra` holds further header lines, each with
// its own line break. The body is not closed: callers append "--B--" after the last part.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra = "") {
  return "--B\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

// Stops at the first refused piece and then does not call finish(). `chunk` must be above zero, or
// the loop would never advance.
bool feedAll(MultipartFormReader& r, std::string_view body, size_t chunk) {
  for (size_t i = 0; i < body.size(); i += chunk)
    if (!r.feed(body.substr(i, chunk))) return false;
  return r.finish();
}

TEST(MultipartForm, PartsBecomeValuesAndFiles) {
  struct Case {
    std::string disposition;
    bool ok;
    std::string value;     // the value of field "a", "-" when none
    std::string fileName;  // the file name of file "a", "-" when none
  };
  // A filename makes the part a file even when it is empty. An extended name in UTF-8 wins over
  // the plain one, while one in another charset yields to it. A part of another type or without a
  // field name is skipped and the parse goes on, but an unterminated quote fails it. A backslash
  // escapes a quote and otherwise stays, so Windows paths survive.
  const std::vector<Case> cases = {
      {"form-data; name=\"a\"", true, "v", "-"},
      {"form-data; name=a", true, "v", "-"},
      {"FORM-DATA; NAME=\"a\"", true, "v", "-"},
      {"form-data; name=\"a\"; filename=\"x y.txt\"", true, "-", "x y.txt"},
      {"form-data; name=\"a\"; filename=\"\"", true, "-", ""},
      {"form-data; name=\"a\"; filename=\"\xe4\xbd\xa0\xe5\xa5\xbd.txt\"", true, "-",
       "\xe4\xbd\xa0\xe5\xa5\xbd.txt"},
      {"form-data; name=\"a\"; filename=\"a\\\"b.txt\"", true, "-", "a\"b.txt"},
      {"form-data; name=\"a\"; filename=\"C:\\Users\\x\\f.txt\"", true, "-", "C:\\Users\\x\\f.txt"},
      {"form-data; name=\"a\"; filename=\"x;y.txt\"", true, "-", "x;y.txt"},
      {"form-data; name=\"a\"; filename=\"old.txt\"; filename*=UTF-8''%E2%82%AC.txt", true, "-",
       "\xe2\x82\xac.txt"},
      {"form-data; name=\"a\"; filename*=ISO-8859-1''%A3.txt; filename=\"f.txt\"", true, "-",
       "f.txt"},
      {"attachment; name=\"a\"", true, "-", "-"},
      {"form-data; filename=\"x\"", true, "-", "-"},
      {"form-data; name=\"\"", true, "-", "-"},
      {"form-data; name=\"a\"; filename=\"unterminated", false, "-", "-"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    FormData form;
    MultipartFormReader r(form, "B");
    std::string body = part(c.disposition, "v", "Content-Type: text/plain\r\n") + "--B--";
    EXPECT_EQ(feedAll(r, body, body.size()), c.ok);
    // The dash marks absence, so a missing value is told from an empty one.
    EXPECT_EQ(form.value("a").value_or("-"), c.value);
    FilePart* f = form.file("a");
    EXPECT_EQ(f ? f->fileName : "-", c.fileName);
    if (f) {
      EXPECT_EQ(f->data, "v");
      EXPECT_EQ(f->size, 1u);
      EXPECT_EQ(f->contentType, "text/plain");
    }
  }
}

TEST(MultipartForm, PartWithoutDispositionIsSkipped) {
  FormData form;
  MultipartFormReader r(form, "B");
  std::string body = "--B\r\nX-Other: 1\r\n\r\nlost\r\n" + part("form-data; name=\"a\"", "1") +
                     part("form-data; name=\"a\"", "2") + "--B--";
  // Pieces of 5 bytes cut through headers and delimiters. Repeated fields keep their order in the
  // body, and value() gives the first.
  ASSERT_TRUE(feedAll(r, body, 5));
  EXPECT_EQ(form.values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(form.value("a"), "1");
  EXPECT_EQ(form.allValues().size(), 2u);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points TMPDIR at a fresh directory for the test's spooled files.
class SpoolDir {
 public:
  SpoolDir() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    // Depends on TMPDIR itself, so the path is built before the variable is changed. mkdtemp
    // writes the final name over the X's, hence the writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "tavu-spool-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Restores the variable, or removes it when there was none, so later tests see the old
  // environment. The error code keeps a failed removal from throwing out of a destructor.
  ~SpoolDir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  size_t entries() const {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

TEST(MultipartForm, FilesBeyondTheMemoryAllowanceAreSpooled) {
  const std::string body = part("form-data; name=\"f1\"; filename=\"1\"", "12345") +
                           part("form-data; name=\"t\"", "text is not counted") +
                           part("form-data; name=\"f2\"; filename=\"2\"", "67890") +
                           part("form-data; name=\"f3\"; filename=\"3\"", "abcdefgh") +
                           part("form-data; name=\"f4\"; filename=\"4\"", "z") +
                           part("form-data; name=\"f5\"; filename=\"5\"", "") + "--B--";
  struct Want {
    const char* name;
    bool inMemory;
    std::string content;
  };
  // The same table serves both limits. Once one file has gone to disk the later ones follow: with
  // 13, the single byte of f4 would fit beside the 10 bytes in use, yet it is spooled, and so is
  // the empty f5.
  const std::vector<Want> wants = {{"f1", true, "12345"},
                                   {"f2", true, "67890"},
                                   {"f3", false, "abcdefgh"},
                                   {"f4", false, "z"},
                                   {"f5", false, ""}};
  // With 10 the first two parts fill the allowance exactly and f3 goes to a file from its
  // start; with 13 f3 begins in memory and moves to its file on the way.
  for (uint64_t limit : {10, 13}) {
    SCOPED_TRACE(limit);
    SpoolDir spool;
    std::string spooledPath;
    {
      // The form lives in this inner block, so the checks behind it see the directory after the
      // form has removed its files.
      FormData form(limit);
      MultipartFormReader r(form, "B");
      // Single bytes, so with 13 the allowance runs out in the middle of f3.
      ASSERT_TRUE(feedAll(r, body, 1));
      EXPECT_EQ(form.value("t"), "text is not counted");
      for (auto& w : wants) {
        SCOPED_TRACE(w.name);
        FilePart* f = form.file(w.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->inMemory(), w.inMemory);
        EXPECT_EQ(f->size, w.content.size());
        if (w.inMemory) {
          EXPECT_EQ(f->data, w.content);
          continue;
        }
        EXPECT_TRUE(f->data.empty());
        // The file must lie directly in the directory TMPDIR names.
        EXPECT_EQ(fs::path(f->spooledPath).parent_path(), fs::path(spool.path()));
        EXPECT_EQ(readFile(f->spooledPath), w.content);
        struct stat st {};
        ASSERT_EQ(::stat(f->spooledPath.c_str(), &st), 0);
        // Uploaded content must be readable and writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
      // Copied while the form still exists, to check below that the file is gone.
      spooledPath = form.file("f3")->spooledPath;
      EXPECT_EQ(spool.entries(), 3u);
    }
    EXPECT_FALSE(fs::exists(spooledPath));
    EXPECT_EQ(spool.entries(), 0u);
  }
}

TEST(MultipartForm, SpooledFilesGoEvenWhenTheBodyBreaks) {
  SpoolDir spool;
  {
    // With 4 bytes allowed, the 8 of "complete" go to a file.
    FormData form(4);
    MultipartFormReader r(form, "B");
    std::string body = part("form-data; name=\"f1\"; filename=\"1\"", "complete") +
                       "--B\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"2\"\r\n"
                       "\r\ncut off in the midd";
    EXPECT_FALSE(feedAll(r, body, 4));
    FilePart* f1 = form.file("f1");
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(readFile(f1->spooledPath), "complete");
    // The broken part is not offered as a file, yet its spool file exists and is counted below.
    // Ending the form has to remove that one too.
    EXPECT_EQ(form.file("f2"), nullptr);
    EXPECT_EQ(spool.entries(), 2u);
  }
  EXPECT_EQ(spool.entries(), 0u);
}

TEST(MultipartForm, TextFieldsHaveAnAllowance) {
  // One byte short of the limit: "y" fills it exactly and passes, "yz" is one byte over and fails.
  // The limit holds for the text fields together, not for each.
  const std::string big(FormData::kTextLimit - 1, 'x');
  struct Case {
    std::string second;
    bool ok;
  };
  for (auto& c : std::vector<Case>{{"y", true}, {"yz", false}}) {
    FormData form;
    MultipartFormReader r(form, "B");
    std::string body = part("form-data; name=\"a\"", big) +
                       part("form-data; name=\"b\"", c.second) +
                       part("form-data; name=\"f\"; filename=\"f\"", "files are apart") + "--B--";
    EXPECT_EQ(feedAll(r, body, 65536), c.ok);
    EXPECT_EQ(form.value("a")->size(), big.size());
    EXPECT_EQ(form.value("b").has_value(), c.ok);
    // The failure ends the reading, so the file behind the refused field never arrives.
    EXPECT_EQ(form.file("f") != nullptr, c.ok);
  }
}

using tavutest::runAwait;
using tavutest::StringBody;

TEST(MultipartForm, RequestSpoolsBeyondItsMemoryAllowance) {
  SpoolDir spool;
  // One byte over the allowance, the smallest content that has to leave memory.
  const std::string content = std::string(FormData::kFileMemoryLimit, 'a') + "b";
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\ndocs\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n"
      "\r\n" +
      content + "\r\n--B--\r\n";
  // Declared outside the block because the request keeps a pointer to it while reading.
  StringBody source(std::move(body), 1 << 20);
  std::string path;
  {
    Headers h;
    h.add("Content-Type", "multipart/form-data; boundary=\"B\"");
    Request req("POST", "/tavu/upload", "/tavu/upload", "", std::move(h), {}, false, &source);
    EXPECT_TRUE(runAwait(req.parseForm()));
    // Answered from the form already parsed.
    EXPECT_EQ(runAwait(req.formValue("folder")), "docs");
    FilePart* f = runAwait(req.formFile("file"));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->inMemory());
    EXPECT_EQ(f->size, content.size());
    EXPECT_EQ(fs::file_size(f->spooledPath), content.size());
    // Compared as a bool so that a mismatch does not print the whole content.
    EXPECT_EQ(readFile(f->spooledPath) == content, true);
    path = f->spooledPath;
  }
  EXPECT_FALSE(fs::exists(path));
}

// The folder field before a large file: asking for it reads no further than its part, and a
// sink set then takes the file part under way, bytes already read included.
TEST(MultipartForm, FieldBeforeTheFileIsReadAloneAndTheFileGoesToTheSink) {
  SpoolDir spool;
  std::string content;
  // A running count instead of one repeated letter, so a block lost, doubled or out of place
  // changes the text.
  for (int i = 0; content.size() < (size_t(3) << 20); ++i) content += std::to_string(i) + ";";
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\ndocs\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n"
      "\r\n" +
      content +
      "\r\n--B\r\nContent-Disposition: form-data; name=\"other\"; filename=\"o\"\r\n\r\n"
      "small\r\n--B--\r\n";
  StringBody source(std::move(body), 64 << 10);
  std::string sinkPath = spool.path() + "/sink";
  int sinkFd = ::open(sinkPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(sinkFd, 0);
  {
    Headers h;
    h.add("Content-Type", "multipart/form-data; boundary=B");
    Request req("POST", "/tavu/upload", "/tavu/upload", "", std::move(h), {}, false, &source);
    EXPECT_EQ(runAwait(req.formValue("folder")), "docs");
    // One read holds the field and the beginning of the file. Those bytes are already taken from
    // the source when the sink is set below, and must still reach it.
    EXPECT_EQ(source.reads, 1);
    EXPECT_FALSE(source.done());
    std::vector<std::string> asked;
    // Asked once for each file part, in the order of the body. A descriptor takes the content, and
    // -1 declines, so `other` is stored in the usual way.
    req.sinkFileParts([&](const std::string& field, const FilePart& part) {
      asked.push_back(field + ":" + part.fileName);
      return field == "file" ? sinkFd : -1;
    });
    EXPECT_TRUE(runAwait(req.parseForm()));
    EXPECT_EQ(asked, (std::vector<std::string>{"file:big", "other:o"}));
    FilePart* f = runAwait(req.formFile("file"));
    ASSERT_NE(f, nullptr);
    // A part that went to the sink keeps its name and size, but its content is neither in memory
    // nor in a spool file.
    EXPECT_TRUE(f->sunk);
    EXPECT_FALSE(f->inMemory());
    EXPECT_EQ(f->size, content.size());
    EXPECT_TRUE(f->data.empty());
    FilePart* other = runAwait(req.formFile("other"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->data, "small");
  }
  ::close(sinkFd);
  EXPECT_TRUE(readFile(sinkPath) == content);
  // The sink's file was created in the spool directory, so it accounts for the one entry.
  EXPECT_EQ(spool.entries(), 1u);  // the sink's file alone: nothing was spooled
  // Checked after the request is gone: the bytes held for `other` must have been given back to the
  // server-wide count.
  EXPECT_EQ(FormData::serverFileMemory(), 0u);
}

TEST(MultipartForm, SinkSetBeforeAnyReadTakesTheFile) {
  SpoolDir spool;
  const std::string content(size_t(2) << 20, 'z');
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + content +
      "\r\n--B--\r\n";
  StringBody source(std::move(body), 64 << 10);
  std::string sinkPath = spool.path() + "/sink";
  int sinkFd = ::open(sinkPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(sinkFd, 0);
  {
    Headers h;
    h.add("Content-Type", "multipart/form-data; boundary=B");
    Request req("POST", "/tavu/upload", "/tavu/upload", "", std::move(h), {}, false, &source);
    req.sinkFileParts([&](const std::string&, const FilePart&) { return sinkFd; });
    // Asking for the file starts the reading, without a parseForm() before it.
    FilePart* f = runAwait(req.formFile("file"));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->sunk);
    EXPECT_EQ(f->size, content.size());
  }
  ::close(sinkFd);
  EXPECT_TRUE(readFile(sinkPath) == content);
  EXPECT_EQ(spool.entries(), 1u);
}

// A file part that cannot be stored is told apart from a malformed body: the failure names
// the system error and the spool file, so that the upload is answered as the server's fault.
TEST(MultipartForm, StorageFailureIsNotAMalformedBody) {
  // Well above the 8 bytes the forms below allow in memory, so the content has to be stored
  // elsewhere.
  const std::string big(64, 'x');
  const std::string body = part("form-data; name=\"f\"; filename=\"f\"", big) + "--B--";
  {
    // Its destructor also restores TMPDIR after the next line points it at a directory that does
    // not exist.
    SpoolDir spool;
    ::setenv("TMPDIR", (spool.path() + "/missing").c_str(), 1);
    FormData form(8);
    MultipartFormReader r(form, "B");
    EXPECT_FALSE(feedAll(r, body, 16));
    EXPECT_EQ(form.writeError(), ENOENT);
    EXPECT_EQ(fs::path(form.writeErrorPath()).parent_path(), fs::path(spool.path() + "/missing"));
  }
  {
    // A sink whose descriptor takes no writes.
    int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    FormData form(8);
    // Opened for reading, so the first write fails with EBADF. No spool file is involved, and the
    // error path stays empty.
    form.setFileSink([readOnly](const std::string&, const FilePart&) { return readOnly; });
    MultipartFormReader r(form, "B");
    EXPECT_FALSE(feedAll(r, body, 16));
    EXPECT_EQ(form.writeError(), EBADF);
    EXPECT_EQ(form.writeErrorPath(), "");
    ::close(readOnly);
  }
  {
    FormData form(8);
    MultipartFormReader r(form, "B");
    // Cuts the closing delimiter down to its two dashes and adds the start of a foreign one. The
    // body never ends properly, but storing worked, so there is no write error.
    EXPECT_FALSE(feedAll(r, body.substr(0, body.size() - 3) + "\r\n--C", 16));
    EXPECT_EQ(form.writeError(), 0);
  }
}

}  // namespace
