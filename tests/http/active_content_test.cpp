// Shared files that a browser would run as documents (HTML, SVG, XML, the directory pages)
// display without their scripts getting our origin; every other type is served as before,
// and content alone never turns a file into such a document.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

const std::string kScriptPage = "<!DOCTYPE html><html><script>alert(document.cookie)</script>";
const std::string kScriptSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";

class ActiveContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    share_ = std::make_unique<TempDir>();
    auto& d = *share_;
    d.write("up/evil.html", kScriptPage);
    d.write("up/EVIL.HTM", kScriptPage);
    d.write("up/evil.svg", kScriptSvg);
    d.write("up/evil.xml", "<?xml version=\"1.0\"?><x/>");
    d.write("up/evil", kScriptPage);
    d.write("up/evil.unknownext", kScriptPage);
    d.write("up/xmlish", "<?xml version=\"1.0\"?><x/>");
    d.write("up/doc.pdf", "%PDF-1.7\n");
    d.write("up/pic.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    d.write("up/clip.mp4", std::string("\0\0\0\x18"
                                       "ftypisom",
                                       12));
    d.write("up/song.mp3", "ID3\x04");
    d.write("up/notes.txt", "<html>just words</html>");
    d.write("up/app.js", "alert(1)");
    d.write("site/index.html", kScriptPage);
    server_ = std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + d.path()});
  }
  static void TearDownTestSuite() {
    server_.reset();
    share_.reset();
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->err(); }

  static HttpReply get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return request(server_->port(), "GET", "/tavu/shared" + path, headers);
  }

  static inline std::unique_ptr<TempDir> share_;
  static inline std::unique_ptr<TavuServer> server_;
};

TEST_F(ActiveContent, DocumentsAreSandboxedOtherTypesUnchanged) {
  struct Case {
    std::string path;
    std::string type;
    bool sandboxed;
  };
  const std::vector<Case> cases = {
      {"/up/evil.html", "text/html; charset=utf-8", true},
      {"/up/EVIL.HTM", "text/html; charset=utf-8", true},
      {"/up/evil.svg", "image/svg+xml", true},
      {"/up/evil.xml", "text/xml; charset=utf-8", true},
      {"/site/", "text/html; charset=utf-8", true},  // a directory's index.html
      {"/up/", "text/html; charset=utf-8", true},    // a directory page
      {"/up/doc.pdf", "application/pdf", false},
      {"/up/pic.png", "image/png", false},
      {"/up/clip.mp4", "video/mp4", false},
      {"/up/song.mp3", "audio/mpeg", false},
      {"/up/notes.txt", "text/plain; charset=utf-8", false},
      {"/up/app.js", "text/javascript; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.path;
    EXPECT_EQ(r.header("content-security-policy").value_or(""), c.sandboxed ? "sandbox" : "")
        << c.path;
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), c.path == "/up/" ? "" : "nosniff")
        << c.path;
  }
  // Still displayed and downloaded whole: only the scripts are held back.
  EXPECT_EQ(get("/up/evil.html").body, kScriptPage);
  EXPECT_EQ(get("/up/evil.svg").body, kScriptSvg);
}

// Partial answers carry the policy as well: a range of a page is still the page.
TEST_F(ActiveContent, RangesOfDocumentsAreSandboxed) {
  auto part = get("/up/evil.html", {"Range: bytes=0-14"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-security-policy").value_or(""), "sandbox");
  auto parts = get("/up/evil.svg", {"Range: bytes=0-3,10-12"});
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(parts.header("content-security-policy").value_or(""), "sandbox");
}

// Markup in a file whose name names no type is shown as text, never rendered.
TEST_F(ActiveContent, ContentNeverSniffsToADocument) {
  for (std::string path : {"/up/evil", "/up/evil.unknownext", "/up/xmlish"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff") << path;
    EXPECT_EQ(r.body, readFile(share_->file(path.substr(1)))) << path;
  }
}

}  // namespace
