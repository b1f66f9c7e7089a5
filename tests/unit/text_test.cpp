// The shared string helpers: edge cases that each of their callers relies on.
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace text = tavu::text;

// The number of pieces is the number of separators plus one: "|a|" has two separators and gives
// three pieces, and empty input gives one empty piece.
TEST(Text, SplitKeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    char sep;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", '|', {""}},
      {"a", '|', {"a"}},
      {"a|b", '|', {"a", "b"}},
      {"a||b", '|', {"a", "", "b"}},
      {"|a|", '|', {"", "a", ""}},
      {"1.2.3.4", '.', {"1", "2", "3", "4"}},
      {"line one\nline two\n", '\n', {"line one", "line two", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::split(c.in, c.sep), c.want) << c.in;
    // The same pieces as owning strings, which do not depend on the input staying alive.
    const std::vector<std::string> copies = text::splitCopies(c.in, c.sep);
    EXPECT_EQ(std::vector<std::string>(c.want.begin(), c.want.end()), copies) << c.in;
  }
}

TEST(Text, LowerAndCompareTouchOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower;
  };
  // The row with three non-ASCII characters ends in the Kelvin sign, which Unicode would lower to
  // k. Here just the ASCII K changes and the other bytes stay.
  const std::vector<Case> cases = {
      {"", ""},
      {"ABCxyz", "abcxyz"},
      {"@[`{", "@[`{"},  // the neighbours of 'A'..'Z' and 'a'..'z'
      {"Ä\xC3\x84K\xE2\x84\xAA", "Ä\xC3\x84k\xE2\x84\xAA"},
      {"Image.PNG", "image.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::lowerAscii(c.in), c.lower) << c.in;
    EXPECT_TRUE(text::iequalsAscii(c.in, c.lower)) << c.in;
  }
  EXPECT_FALSE(text::iequalsAscii("abc", "abd"));
  EXPECT_FALSE(text::iequalsAscii("abc", "ab"));
  EXPECT_FALSE(text::iequalsAscii("@", "`"));  // 0x40 and 0x60 differ by 32 but are no letters
  // These are Ä and ä in UTF-8. Their second bytes also differ by 32, but bytes above 0x7F are not
  // folded.
  EXPECT_FALSE(text::iequalsAscii("\xC3\x84", "\xC3\xA4"));
}

TEST(Text, TrimRemovesOnlyTheGivenCharacters) {
  struct Case {
    std::string_view in, chars, left, right, both;
  };
  // The set passed in decides: kHeaderSpace takes blanks and tabs but leaves line feeds. C2 A0 is
  // a no-break space, which kAsciiBlanks does not cover.
  const std::vector<Case> cases = {
      {"", text::kAsciiBlanks, "", "", ""},
      {" \t\r\n\v\f", text::kAsciiBlanks, "", "", ""},
      {" \ta b\n", text::kAsciiBlanks, "a b\n", " \ta b", "a b"},
      {"\t x \t", text::kHeaderSpace, "x \t", "\t x", "x"},
      {"\nx\n", text::kHeaderSpace, "\nx\n", "\nx\n", "\nx\n"},
      {" \tx\t ", " ", "\tx\t ", " \tx\t", "\tx\t"},
      {"\xC2\xA0x", text::kAsciiBlanks, "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trimLeft(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(text::trimRight(c.in, c.chars), c.right) << c.in;
    EXPECT_EQ(text::trim(c.in, c.chars), c.both) << c.in;
  }
}

TEST(Text, SpacesSlashesAndJoinedPaths) {
  // Removes the space character alone; the tab stays.
  EXPECT_EQ(text::removeSpaces(" a b\tc  "), "ab\tc");
  EXPECT_EQ(text::removeSpaces(""), "");
  EXPECT_EQ(text::backslashToSlash("a\\b\\\\c/d"), "a/b//c/d");
  EXPECT_EQ(text::backslashToSlash(""), "");

  struct Case {
    std::string_view dir, name, want;
  };
  // A slash is added unless dir already ends in one, so an empty dir gives "/x" and an empty name
  // leaves "/srv/". Double slashes already in dir are kept.
  const std::vector<Case> cases = {
      {"/srv", "a.txt", "/srv/a.txt"},
      {"/srv/", "a.txt", "/srv/a.txt"},
      {"/", "etc", "/etc"},
      {"", "x", "/x"},
      {"/srv//", "x", "/srv//x"},
      {"/srv", "", "/srv/"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::joinPath(c.dir, c.name), c.want) << c.dir;
}
