/*
 * Checks HTTP dates in both directions, with fixed tables and against the C library.
 * parseHttpDate() must take the three date forms of HTTP and give nullopt for malformed or
 * impossible dates; httpDate() writes a single form, which the parser must read back to the same
 * second.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tavu::http::httpDate;
using tavu::http::parseHttpDate;

TEST(HttpDate, ParseHttpDate) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // Two-digit years are placed in a century: 94 gives 1994 and 25 gives 2025. 29 February passes
  // for 2000 but not for 1900, which is no leap year.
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

TEST(HttpDate, FormatHttpDate) {
  const std::vector<std::pair<time_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
      // Both sides of the years the calendar arithmetic covers, and beyond.
      {-30610224001, "Tue, 31 Dec 0999 23:59:59 GMT"},
      {-30610224000, "Wed, 01 Jan 1000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(httpDate(t), text) << t;
  // Every weekday and month name, against the C library in the C locale.
  for (time_t t = 0; t < 4102444800; t += 3 * 86400 + 3 * 3600 + 7 * 60 + 11) {
    // The step of 270431 seconds, 3 days and 3:07:11, shifts weekday, hour, minute and second
    // together, and being shorter than a month it cannot skip one.
    tm g{};
    gmtime_r(&t, &g);
    char want[64];
    // %a and %b follow the current locale, so English names appear here only while the program
    // keeps the C locale.
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &g);
    ASSERT_EQ(httpDate(t), want) << t;
  }
}

}  // namespace
