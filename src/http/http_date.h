#pragma once
// HTTP dates: written in the one form servers send, read in the three forms clients may send.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::http {

// "Sun, 06 Nov 1994 08:49:37 GMT". Written without the C locale's help, so a locale set by
// a library never changes the day and month names.
std::string httpDate(time_t t);
// The same date appended to `out`.
void appendHttpDate(std::string& out, time_t t);

// The UTC fields of `t` by calendar arithmetic alone (no lock, unlike gmtime_r); false for
// years outside 1000-9999, which the general formatters write.
struct CivilTime {
  unsigned year, month, day, hour, minute, second, weekday;  // month 1-12, weekday 0 = Sunday
};
bool civilTimeOf(time_t t, CivilTime& c);
// The last two decimal digits of `v` at `at`, for the fixed-width fields of a date.
inline void writeTwoDigits(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// The three date formats HTTP accepts (IMF-fixdate, RFC 850, asctime), all in GMT.
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace tavu::http
