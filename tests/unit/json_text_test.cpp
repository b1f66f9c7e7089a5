/*
 * Checks the helpers that write values into JSON text: escaping, local times and decimal numbers.
 * The append functions add to a string the caller already holds, so their checks start from a
 * non-empty one to show that its content survives.
 */
#include "api/json_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(JsonText, Escape) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a/b", "a/b"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x0b", "\\u000b"},
      {" \x7f", " \x7f"},
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Not UTF-8: the bytes pass unchanged.
      {"\xff\xfe\xc3", "\xff\xfe\xc3"},
      {"<\u2028>", "<\u2028>"},
  };
  for (const Case& c : cases) EXPECT_EQ(tavu::jsonEscape(c.in), c.out) << c.in;

  std::string appended = "x";
  tavu::appendJsonEscaped(appended, "\"");
  EXPECT_EQ(appended, "x\\\"");
}

TEST(JsonText, LocalTimeUsesTheLocalZone) {
  // Two hours east of UTC, no daylight saving time.
  setenv("TZ", "TST-2", 1);
  // 1700000000 is 22:13:20 UTC on 14 November, so two hours more cross into the next day.
  EXPECT_EQ(tavu::localTimeText(0), "1970-01-01 02:00:00");
  EXPECT_EQ(tavu::localTimeText(1700000000), "2023-11-15 00:13:20");
  EXPECT_EQ(tavu::localTimeText(951782400), "2000-02-29 02:00:00");
  // Every field keeps its leading zeros; a year beyond four digits is written whole.
  const std::pair<time_t, const char*> edges[] = {
      {-59037627233, "0099-03-04 05:06:07"},
      {253402300799 - 3600 * 2, "9999-12-31 23:59:59"},
      {253402297200, "10000-01-01 01:00:00"},
  };
  for (const auto& [t, text] : edges) EXPECT_EQ(tavu::localTimeText(t), text) << t;

  // Appended in place, the same texts, whatever came before (the last time is kept).
  const std::pair<time_t, const char*> appended[] = {
      {1700000000, "2023-11-15 00:13:20"},    {1700000000, "2023-11-15 00:13:20"},
      {1700000001, "2023-11-15 00:13:21"},    {0, "1970-01-01 02:00:00"},
      {253402297200, "10000-01-01 01:00:00"}, {1700000000, "2023-11-15 00:13:20"}};
  // The rows repeat a second, move on by one and jump back, so a kept text reused for the wrong
  // time would show.
  for (const auto& [t, text] : appended) {
    std::string out = "x";
    tavu::appendLocalTime(out, t);
    EXPECT_EQ(out, std::string("x") + text) << t;
  }
}

TEST(JsonText, Decimal) {
  // The lowest value has no positive counterpart in long long, so it is spelt as a subtraction,
  // and code that negated it to get its digits would overflow.
  const std::pair<long long, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {1024, "1024"},
      {-1, "-1"},
      {9223372036854775807LL, "9223372036854775807"},
      {-9223372036854775807LL - 1, "-9223372036854775808"}};
  for (const auto& [v, text] : cases) {
    std::string out = "[";
    tavu::appendDecimal(out, v);
    EXPECT_EQ(out, std::string("[") + text);
  }
}

}  // namespace
