// The one UTF-8 decoder behind the access rules' wildcards and the path manager's case
// folding: what counts as one code point and what as a byte of its own.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "access/wildcard.h"
#include "paths/mul_path_mgr.h"

namespace text = tavu::text;

namespace {

// Each step of a walk over s: the code point decoded there, or kBad for a byte that starts no
// valid sequence (the walk then moves on by one byte, as both callers do).
constexpr char32_t kBad = 0xFFFFFFFF;

std::vector<char32_t> walk(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = text::decodeUtf8(s, i, cp);
    EXPECT_LE(len, 4u) << s;
    out.push_back(len == 0 ? kBad : cp);
    i += len == 0 ? 1 : len;
  }
  return out;
}

struct Case {
  const char* what;
  std::string_view in;
  std::vector<char32_t> want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ascii", "a/B", {U'a', U'/', U'B'}},
      {"nul", std::string_view("\0", 1), {0}},
      {"two bytes", "\xC2\x80\xDF\xBF", {0x80, 0x7FF}},
      {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", {0x800, 0xFFFF}},
      {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x10000, 0x10FFFF}},
      {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}},
      {"first after surrogates", "\xEE\x80\x80", {0xE000}},
      {"overlong two bytes", "\xC0\xAF", {kBad, kBad}},
      {"overlong two bytes C1", "\xC1\xBF", {kBad, kBad}},
      {"overlong three bytes", "\xE0\x80\xAF", {kBad, kBad, kBad}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {kBad, kBad, kBad, kBad}},
      {"high surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}},
      {"low surrogate", "\xED\xBF\xBF", {kBad, kBad, kBad}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
      {"F5 lead", "\xF5\x80\x80\x80", {kBad, kBad, kBad, kBad}},
      {"FF byte", "\xFF", {kBad}},
      {"stray continuation",
       "\x80"
       "a",
       {kBad, U'a'}},
      {"truncated two bytes", "\xC3", {kBad}},
      {"truncated three bytes", "\xE4\xB8", {kBad, kBad}},
      {"truncated four bytes", "\xF0\x9F\x98", {kBad, kBad, kBad}},
      {"cut by ascii",
       "\xE4\xB8"
       "a",
       {kBad, kBad, U'a'}},
      {"cut by a lead byte", "\xE4\xC3\xA4", {kBad, 0xE4}},
      {"mixed", "a\xC3\xA4\xFF\xE6\x96\x87", {U'a', 0xE4, kBad, 0x6587}},
  };
  return table;
}

TEST(Utf8, DecodeTable) {
  for (const Case& c : cases()) EXPECT_EQ(walk(c.in), c.want) << c.what;
}

TEST(Utf8, EncodeGivesBackEveryValidSequence) {
  for (const Case& c : cases()) {
    std::string back;
    std::string kept;
    for (size_t i = 0; i < c.in.size();) {
      char32_t cp = 0;
      const size_t len = text::decodeUtf8(c.in, i, cp);
      if (len == 0) {
        ++i;
        continue;
      }
      text::encodeUtf8(cp, back);
      kept.append(c.in.substr(i, len));
      i += len;
    }
    EXPECT_EQ(back, kept) << c.what;
  }
}

// What each caller makes of an invalid byte: the wildcard match sees one code point per
// byte (so "?" matches it), the path manager's upper case keeps the byte as it is.
TEST(Utf8, CallersTreatEachInvalidByteAsOne) {
  for (const Case& c : cases()) {
    const std::string in(c.in);
    EXPECT_TRUE(wildcard::WildcardPatternMatch(in, std::string(c.want.size(), '?'))) << c.what;
    EXPECT_FALSE(wildcard::WildcardPatternMatch(in, std::string(c.want.size() + 1, '?'))) << c.what;
  }
  struct Upper {
    std::string_view in, want;
  };
  const std::vector<Upper> upper = {
      {"a\xC3\xA4", "A\xC3\x84"},                        // ä -> Ä
      {"\xC3\xA4\xFF\xC3", "\xC3\x84\xFF\xC3"},          // invalid and cut bytes kept
      {"\xC0\xAF\xED\xA0\x80", "\xC0\xAF\xED\xA0\x80"},  // overlong, surrogate kept
      {"\xF4\x90\x80\x80z", "\xF4\x90\x80\x80Z"},        // beyond U+10FFFF kept
      {"\xE4\xC3\xA4", "\xE4\xC3\x84"},                  // cut sequence, then ä
  };
  for (const Upper& u : upper) EXPECT_EQ(tavu::upperCase(u.in), u.want) << u.in;
}

}  // namespace
