#include "access/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Wildcard, Table) {
  struct Case {
    std::string text, pattern;
    bool match;
  } cases[] = {
      {"docs", "doc*", true},
      {"docs", "d?cs", true},
      {"docs", "*", true},
      {"docs", "doc", false},
      {"docs", "Docs", false},
      {"docs", "*s*s", false},
      {"abcbc", "a*bc", true},
      {"", "*", true},
      {"", "?", false},
      {"", "", true},
      {"a", "", false},
      {"/", "*", true},
      {"/", "?", true},
      {"文档", "??", true},  // two code points, six bytes
      {"文档", "?", false},
      {"文档", "??????", false},
      {"文档", "文?", true},
      {"", "***", true},  // stars only match everything
      {"anything", "***", true},
      {"ab", "a**b", true},  // consecutive stars act as one
      {"ab", "a**?b", false},
      {"a\\b", "a\\b", true},  // backslash is no escape
      {"a*b", "a\\*b", false},
      {"x\xff", "x?", true},  // an invalid byte is one U+FFFD
      {"x\xff", "x\xEF\xBF\xBD", true},
      {"x\xff\xfe", "x?", false},
      {"\xC0\xAF", "??", true},  // overlong form: two replacement characters
      {"docs", "docs*", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard::WildcardPatternMatch(c.text, c.pattern), c.match)
        << "'" << c.text << "' vs '" << c.pattern << "'";
}

}  // namespace
