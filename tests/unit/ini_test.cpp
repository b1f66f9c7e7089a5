/*
 * Feeds small configuration texts to parseIni and compares the values, error positions and origins
 * that come back. Tables of cases drive most of it: each row is parsed on its own, so rows share
 * no state and their order is free. A successful parse yields a map from lower-cased key to its
 * values in file order, plus the origin of each value; a failed one yields nullopt and can fill an
 * IniError.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavu {
namespace {

using Values = std::map<std::string, std::vector<std::string>>;

struct IniCase {
  const char* name;
  std::string text;
  // An empty map differs from nullopt: a blank file parses to no values, while one bad line
  // rejects the whole text, even in a section whose keys are dropped.
  std::optional<Values> want;  // nullopt: the file is unusable
};

TEST(ParseIni, ReaderRules) {
  // Values are literal results after joining, comment cutting, trimming and unquoting. For
  // example, "a = x \" followed by " y # c" gives "x y": the space before the backslash stays, the
  // next line's indent and its comment go.
  const std::vector<IniCase> cases = {
      {"empty file", "", Values{}},
      {"both separators", "a = 1\nb: 2\n", Values{{"a", {"1"}}, {"b", {"2"}}}},
      {"first separator wins", "a = b:c\nd: e=f\n", Values{{"a", {"b:c"}}, {"d", {"e=f"}}}},
      {"names lower-cased, name and value trimmed", "  PoRT \t=   8080  \n",
       Values{{"port", {"8080"}}}},
      {"byte-order mark", "\xEF\xBB\xBFport=1\n", Values{{"port", {"1"}}}},
      {"CRLF line ends", "a=1\r\nb=2\r\n", Values{{"a", {"1"}}, {"b", {"2"}}}},
      {"blank and comment lines", "\n   \n# a = 1\n; b = 2\n   # c = 3\nd=4\n",
       Values{{"d", {"4"}}}},
      {"inline comments", "a = x # c\nb = y;c\nc = # only\nd =\n",
       Values{{"a", {"x"}}, {"b", {"y"}}, {"c", {""}}, {"d", {""}}}},
      {"quotes stripped", "a = \"x y\"\nb = 'z'\nc = \"\"\nd = \"x\"y\"\ne = \"x'\nf = 'it''s'\n",
       Values{{"a", {"x y"}},
              {"b", {"z"}},
              {"c", {""}},
              {"d", {"\"x\"y\""}},
              {"e", {"\"x'"}},
              {"f", {"'it''s'"}}}},
      {"comment cut before quotes are looked at", "a = \"x # y\"\n", Values{{"a", {"\"x"}}}},
      {"backquoted literal keeps comment characters", "rule = `root:pa#ss;x:rw` # c\n",
       Values{{"rule", {"root:pa#ss;x:rw"}}}},
      {"backquoted literal spans lines", "a = `l1 # x\n  [s]\nl3` tail\nb = 2\n",
       Values{{"a", {"l1 # x\n  [s]\nl3"}}, {"b", {"2"}}}},
      {"triple-quoted literal", "a = \"\"\"x \"q\" # y\"\"\"\n", Values{{"a", {"x \"q\" # y"}}}},
      {"triple-quoted literal spans lines", "a = \"\"\"\nport 80\n\"\"\"\nb=1\n",
       Values{{"a", {"\nport 80\n"}}, {"b", {"1"}}}},
      {"continuation joins without separator", "a = /x\\\n    |/y\nb=1\n",
       Values{{"a", {"/x|/y"}}, {"b", {"1"}}}},
      {"continuation keeps space before backslash, drops comments", "a = x \\\n y # c\n",
       Values{{"a", {"x y"}}}},
      {"continuation over three lines then unquoted", "a = \"x\\\ny\\\nz\"\n",
       Values{{"a", {"xyz"}}}},
      {"backslash on last line", "a = x\\", Values{{"a", {"x"}}}},
      {"repeated keys in order", "path = a\nPATH = b\npath = c\n",
       Values{{"path", {"a", "b", "c"}}}},
      {"only the default section is kept",
       "a=1\n[server]\nb=2\n[Default]\nc=3\n[ other ]\nd=4\n[ default ] ; x\ne=5\n",
       Values{{"a", {"1"}}, {"c", {"3"}}, {"e", {"5"}}}},
      {"section name runs to the last bracket", "[default]x]\na=1\n", Values{}},
      {"key line without separator", "a=1\nport 8080\n", std::nullopt},
      {"header without closing bracket", "[server\na=1\n", std::nullopt},
      {"syntax error in an ignored section", "[server]\nbad line\n", std::nullopt},
      {"empty key name", "= x\n", std::nullopt},
      {"unclosed backquote", "a = `x\nb = 2\n", std::nullopt},
      {"unclosed triple quote", "a = \"\"\"x\nb = 2\n", std::nullopt},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<IniDefaults> got = parseIni(c.text);
    // Fatal on purpose: past this point both optionals are filled or both empty, so the
    // dereference of want below is valid. A mismatch ends the test and leaves later rows unrun.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(got->values, *c.want);
  }
}

TEST(ParseIni, SyntaxErrorNamesItsLine) {
  struct Case {
    std::string text;
    size_t line;
    std::string reason;
  };
  const std::string notKeyValue =
      "the line is neither \"key = value\" nor a [section] header nor a comment";
  const std::vector<Case> cases = {
      {"a=1\n\n# c\nport 8080\n", 4, notKeyValue},
      {"\xEF\xBB\xBF\r\na=1\r\nbad\r\n", 3, notKeyValue},
      {"a = x \\\n  y\nnext\n", 3, notKeyValue},  // after a continuation
      {"a=1\n[server\n", 2, "the section header has no closing \"]\""},
      {"a=1\n : x\n", 2, "the line has no key name before \":\""},
      {"a=1\nb = `x\ny\n", 2, "the backquote opened on this line is never closed"},
      {"a = \"\"\"x\n\n", 1, "the triple quote \"\"\" opened on this line is never closed"},
      {"a = `x\ny`\nz\n", 3, notKeyValue},  // lines inside a literal are counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each row, so a position left by an earlier failure cannot satisfy this one.
    IniError error;
    EXPECT_FALSE(parseIni(c.text, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.reason, c.reason);
  }
}

// Each value knows the line of its key and whether a comment was cut right after its text,
// which is what a password with "#" looks like.
TEST(ParseIni, OriginsOfValues) {
  std::optional<IniDefaults> ini = parseIni(
      "# head\nrule = a:pa#ss:rw\nrule = ::r  # guest reads\n[other]\nx=1\n[default]\n"
      "title = `x\ny`\npath = /a\\\n/b;c\nport = 80;\n");
  ASSERT_TRUE(ini);
  struct Want {
    std::string key;
    // Position among the values of a repeated key, from 0 in file order.
    size_t index;
    size_t line;
    // The comment character that directly followed the value, or 0 when there was none or
    // whitespace came before it.
    char glued;
  };
  for (const Want& w : std::vector<Want>{{"rule", 0, 2, '#'},
                                         {"rule", 1, 3, 0},
                                         {"title", 0, 7, 0},
                                         {"path", 0, 9, ';'},
                                         {"port", 0, 11, ';'}}) {
    SCOPED_TRACE(w.key + " " + std::to_string(w.index));
    IniOrigin o = ini->origin(w.key, w.index);
    EXPECT_EQ(o.line, w.line);
    EXPECT_EQ(o.gluedComment, w.glued);
  }
  // Real lines start at 1, so 0 can only mean that there is no such value.
  EXPECT_EQ(ini->origin("missing").line, 0u);
  // Both maps hold the same four keys; x from the ignored section must not leave an origin behind.
  EXPECT_EQ(ini->origins.size(), ini->values.size());
}

TEST(ParseIni, FirstAndAll) {
  std::optional<IniDefaults> ini = parseIni("html.title = one\nhtml.title = two\n");
  ASSERT_TRUE(ini);
  ASSERT_NE(ini->first("html.title"), nullptr);
  EXPECT_EQ(*ini->first("html.title"), "one");
  ASSERT_NE(ini->all("html.title"), nullptr);
  EXPECT_EQ(ini->all("html.title")->size(), 2u);
  // Absence is a null pointer, which callers must check before dereferencing.
  EXPECT_EQ(ini->first("missing"), nullptr);
  EXPECT_EQ(ini->all("missing"), nullptr);
}

}  // namespace
}  // namespace tavu
