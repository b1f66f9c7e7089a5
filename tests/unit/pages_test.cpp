/*
 * Checks the HTML side of the server: the template engine that escapes values by where they stand,
 * and the frame and body pages built on it. The first tests drive PageTemplate directly through
 * parse, which yields either a template or an error, and then render with a set of text values and
 * flags. The later ones go through renderBody and fillFrame, using the real asset files, and look
 * for fragments in the finished page. The body test also changes the process-wide settings, so it
 * clears the notice before and after use.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "web/assets.h"
#include "web/page_template.h"

namespace {

using namespace tavu;
using web::PageTemplate;

// Steps one character past each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(PageTemplate, EscapingByPlace) {
  struct Case {
    std::string placeholder;
    std::string value;
    std::string out;
  };
  // The url rows show that scheme checks ignore case and a leading space, that a colon after a
  // slash starts no scheme, and that an existing %41 is not encoded a second time. Unlike url,
  // urlpath also encodes ? and #, since a file name must not start a query or fragment.
  const std::vector<Case> cases = {
      {"text", "a<b>&\"c'", "a&lt;b&gt;&amp;&#34;c&#39;"},
      {"trusted", "<b>x</b>", "<b>x</b>"},
      {"jsstr", "It's </script>", "It\\u0027s \\u003c\\/script\\u003e"},
      {"jsstr", "a\\b\"c&d+e`", "a\\\\b\\u0022c\\u0026d\\u002be\\u0060"},
      {"jsstr", "l1\nl2\r\t\f\x01\x7f", "l1\\nl2\\r\\t\\f\\u0001\\u007f"},
      {"jsstr", "\xE2\x80\xA8\xE2\x80\xA9\xE4\xB8\xAD", "\\u2028\\u2029\xE4\xB8\xAD"},
      {"url", "http://h.example/a b?x=1&y=\"2\"", "http://h.example/a%20b?x=1&amp;y=%222%22"},
      {"url", "HTTPS://h/%41", "HTTPS://h/%41"},
      {"url", "mailto:me@h", "mailto:me@h"},
      {"url", "javascript:alert(1)", "#blocked"},
      {"url", " JavaScript:alert(1)", "#blocked"},
      {"url", "data:text/html,x", "#blocked"},
      {"url", "/relative/path:x", "/relative/path:x"},
      {"url", "\xE4\xB8\xAD", "%E4%B8%AD"},
      {"urlpath", "jquery.min.js", "jquery.min.js"},
      {"urlpath", "a b/\"c\"?#", "a%20b/%22c%22%3F%23"},
  };
  for (const Case& c : cases) {
    // The brackets are literal template text, so a render that drops or adds anything around the
    // value fails as well.
    auto t = PageTemplate::parse("[{{" + c.placeholder + " V}}]", PageTemplate::Mode::Strict);
    // Must be an ASSERT: std::get below throws if parse returned the error alternative.
    ASSERT_TRUE(std::holds_alternative<PageTemplate>(t)) << c.placeholder;
    web::TemplateValues v;
    v.text["V"] = c.value;
    EXPECT_EQ(std::get<PageTemplate>(t).render(v), "[" + c.out + "]")
        << c.placeholder << " " << c.value;
  }
}

TEST(PageTemplate, ParseErrors) {
  struct Case {
    std::string source;
    PageTemplate::Mode mode;
    bool ok;
  };
  // The failing rows are, in turn, a bare name in Strict mode, an unclosed if, an end without an
  // if, an unclosed action, an unknown verb, a hyphen in a name and an if without a name.
  const std::vector<Case> cases = {
      {"plain {{Name}}", PageTemplate::Mode::Plain, true},
      {"plain {{Name}}", PageTemplate::Mode::Strict, false},  // every value names its escaping
      {"{{if A}}x{{end}}", PageTemplate::Mode::Strict, true},
      {"{{if A}}x", PageTemplate::Mode::Plain, false},
      {"x{{end}}", PageTemplate::Mode::Plain, false},
      {"{{text A", PageTemplate::Mode::Plain, false},
      {"{{shout A}}", PageTemplate::Mode::Plain, false},
      {"{{text A-B}}", PageTemplate::Mode::Plain, false},
      {"{{if}}{{end}}", PageTemplate::Mode::Plain, false},
      {"no actions at all", PageTemplate::Mode::Strict, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::holds_alternative<PageTemplate>(PageTemplate::parse(c.source, c.mode)), c.ok)
        << c.source;
}

TEST(PageTemplate, Conditions) {
  // A condition holds for a set flag or for non-empty text, and a name with no value counts as
  // false. With F true and T "x" the nested block gives "ft" and the last one "[x]"; with F false
  // the inner T block vanishes along with its parent.
  auto t = std::get<PageTemplate>(PageTemplate::parse(
      "<{{if F}}f{{if T}}t{{end}}{{end}}{{if T}}[{{T}}]{{end}}>", PageTemplate::Mode::Plain));
  web::TemplateValues none;
  EXPECT_EQ(t.render(none), "<>");
  web::TemplateValues v;
  v.flags["F"] = true;
  v.text["T"] = "x";
  EXPECT_EQ(t.render(v), "<ft[x]>");
  v.flags["F"] = false;
  EXPECT_EQ(t.render(v), "<[x]>");
}

TEST(Pages, JqFileByUserAgent) {
  struct Case {
    std::string agent;
    std::string file;
  };
  // Only the exact, case-sensitive "MSIE 8.0" row selects the older jQuery; an empty agent gets
  // the default.
  const std::vector<Case> cases = {
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)", "jquery.min.1.11.3.js"},
      {"Mozilla/4.0 (compatible; msie 8.0; Windows NT 6.1)", "jquery.min.js"},
      {"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", "jquery.min.js"},
      {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", "jquery.min.js"},
      {"", "jquery.min.js"},
  };
  for (const Case& c : cases) EXPECT_EQ(JqFile(c.agent), c.file) << c.agent;
}

std::string frameWith(const FrameValues& v) {
  AssetContent frame = Asset("asset/index.html");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // On failure value_or hands back an empty page, and the caller's searches then fail too.
  EXPECT_TRUE(frame.ok()) << frame.error;
  FilledFrame f = fillFrame(frame.bytes, v);
  EXPECT_TRUE(f.page) << f.error;
  return f.page.value_or("");
}

TEST(Pages, FrameCarriesTheValuesEscaped) {
  FrameValues v;
  v.content = "<p id=\"body\">BODY</p>";
  v.version = "1.10";
  v.officeWebsite = "http://tavu.example.org/tavu";
  v.jqFile = "jquery.min.js";
  v.title = "It's </script><b>bold</b> & more";
  std::string page = frameWith(v);

  EXPECT_NE(page.find("<p id=\"body\">BODY</p>"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"asset/js/jquery.min.js\"></script>"), std::string::npos);
  EXPECT_NE(page.find(">v1.10</span>"), std::string::npos);
  EXPECT_EQ(page.find("已有新版本"), std::string::npos);
  // The title appears only inside the three string literals, escaped.
  const std::string escaped =
      "It\\u0027s \\u003c\\/script\\u003e\\u003cb\\u003ebold\\u003c\\/b\\u003e \\u0026 more";
  // The quotes are part of the needle, so only complete string literals holding nothing but the
  // title are counted.
  EXPECT_EQ(countOf(page, "'" + escaped + "'"), 3);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  // An unescaped title would bring in an extra closing tag and upset this balance.
  EXPECT_EQ(countOf(page, "<script"), countOf(page, "</script>"));
  EXPECT_EQ(page.find("<title"), std::string::npos);

  // The same values are reused, so only the update notice and its link differ from the first page.
  v.hasNewer = true;
  v.officeWebsite = "http://h.example/dl?a=1&b=\"2\"";
  std::string newer = frameWith(v);
  EXPECT_NE(newer.find("v1.10（已有新版本，<a href=\"http://h.example/dl?a=1&amp;b=%222%22\" "
                       "target=\"_blank\""),
            std::string::npos)
      << newer;
  EXPECT_NE(newer.find(">去下载</a>)"), std::string::npos);
}

TEST(Pages, BodiesFromTheirTemplates) {
  // The settings outlive this test, so a notice left by another one would make the header check
  // below fail.
  settings().htmlNotice.clear();
  std::string plain = renderBody("filelist");
  EXPECT_EQ(plain.find("class=\"header\""), std::string::npos);
  for (const char* id : {"id=\"uploadFileInput\"", "id=\"uploadDirInput\"", "id=\"createTextBtn\"",
                         "id=\"createdirBtn\"",    "id=\"searchCtrl\"",     "id=\"searchText\"",
                         "id=\"btnSearch\"",       "id=\"searchMenuBtn\"",  "id=\"userBtn\"",
                         "id=\"breadcrumb\"",      "id=\"table\"",          "id=\"filelist\"",
                         "id=\"qrModal\"",         "id=\"qrcode\"",         "id=\"btnCopyDlLink\"",
                         "id=\"btnClose\"",        "id=\"progressModal\"",  "id=\"loginModal\"",
                         "id=\"loginTitle\"",      "id=\"userInput\"",      "id=\"pwdInput\"",
                         "id=\"btnLogin\""})
    EXPECT_NE(plain.find(id), std::string::npos) << id;
  EXPECT_EQ(countOf(plain, "wrOptBtns"), 4);

  settings().htmlNotice = "<b>Read me</b>";
  std::string noticed = renderBody("filelist");
  EXPECT_NE(noticed.find("<div class=\"header\"><b>Read me</b></div>"), std::string::npos);
  settings().htmlNotice.clear();

  std::string contact = renderBody("contact");
  EXPECT_NE(contact.find(std::string(">") + websiteUrl + "</a>"), std::string::npos);
  EXPECT_NE(contact.find(std::string("mailto:") + authorAddress), std::string::npos);
  // This body is the asset byte for byte, while an unknown page name yields an empty string rather
  // than an error.
  EXPECT_EQ(renderBody("donate"), Asset("asset/donate.html").bytes);
  EXPECT_EQ(renderBody("nosuchpage"), "");
}

}  // namespace
