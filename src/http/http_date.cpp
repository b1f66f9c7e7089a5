/*
 * Converts between time_t and the date text of HTTP headers. Writing goes through civilTimeOf,
 * which splits a time into calendar fields without the C library, and a fixed 29-byte layout;
 * times outside years 1000 to 9999 take the slower gmtime_r path. Reading accepts three layouts,
 * told apart by length and separators, checks the fields and turns them into seconds through
 * daysFromCivil. All times are UTC.
 */
#include "http/http_date.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tavu::http {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, so a leap day is the last day of its
  // year and shifts no other. For 1970-01-01 this gives year 1969, era 4, year 369 of the era and
  // day 306: 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool parseInt(std::string_view s, int& out) {
  // Four digits at most, so the value cannot overflow. Signs and spaces are refused by the digit
  // check.
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int monthIndex(std::string_view s) {
  // Counts from 1 so that 0 can mean no match, which the parser tests for. Case matters.
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == s) return i + 1;
  return 0;
}

bool isShortDay(std::string_view s) {
  return std::find(std::begin(kShortDays), std::end(kShortDays), s) != std::end(kShortDays);
}

bool isLongDay(std::string_view s) {
  return std::find(std::begin(kLongDays), std::end(kLongDays), s) != std::end(kLongDays);
}

bool parseClock(std::string_view s, int& h, int& m, int& sec) {
  // The length is tested first, which makes the fixed positions after it valid. A leap second,
  // written as 60, is refused.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && parseInt(s.substr(0, 2), h) &&
         parseInt(s.substr(3, 2), m) && parseInt(s.substr(6, 2), sec) && h < 24 && m < 60 &&
         sec < 60;
}

void appendDigits(std::string& out, int64_t v, int width) {
  // The sign is not part of the width: -5 with width 4 gives "-0005".
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

bool civilTimeOf(time_t t, CivilTime& c) {
  // 1000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the arithmetic is only asked about these.
  if (t < -30610224000LL || t > 253402300799LL) return false;
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  // floor rounds down before 1970 too, so the time of day is never negative: -1 is 1969-12-31 with
  // 86399 seconds, 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 1000 || y > 9999) return false;
  const auto inDay = static_cast<unsigned>((at - day).count());
  // The weekday counts from 0 for Sunday, the order of kShortDays.
  c = {static_cast<unsigned>(y),
       static_cast<unsigned>(ymd.month()),
       static_cast<unsigned>(ymd.day()),
       inDay / 3600,
       inDay / 60 % 60,
       inDay % 60,
       weekday{day}.c_encoding()};
  return true;
}

namespace {

// Any year, through the C library.
std::string httpDateOfAnyYear(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  std::string out;
  out.reserve(29);
  out += kShortDays[g.tm_wday % 7];
  out += ", ";
  appendDigits(out, g.tm_mday, 2);
  out += ' ';
  out += kMonths[g.tm_mon % 12];
  out += ' ';
  appendDigits(out, int64_t{g.tm_year} + 1900, 4);
  out += ' ';
  appendDigits(out, g.tm_hour, 2);
  out += ':';
  appendDigits(out, g.tm_min, 2);
  out += ':';
  appendDigits(out, g.tm_sec, 2);
  out += " GMT";
  return out;
}

}  // namespace

// Every answer carries a date; gmtime_r would take the C library's time-zone lock, which
// every thread shares, for each of them.
void appendHttpDate(std::string& out, time_t t) {
  CivilTime c;
  if (!civilTimeOf(t, c)) {
    out += httpDateOfAnyYear(t);
    return;
  }
  // Each offset below relies on a four-digit year, which civilTimeOf guarantees. The array has no
  // terminating zero, so it is appended by its size.
  char b[29];
  std::memcpy(b, kShortDays[c.weekday].data(), 3);
  b[3] = ',';
  b[4] = ' ';
  writeTwoDigits(b + 5, c.day);
  b[7] = ' ';
  std::memcpy(b + 8, kMonths[c.month - 1].data(), 3);
  b[11] = ' ';
  writeTwoDigits(b + 12, c.year / 100);
  writeTwoDigits(b + 14, c.year % 100);
  b[16] = ' ';
  writeTwoDigits(b + 17, c.hour);
  b[19] = ':';
  writeTwoDigits(b + 20, c.minute);
  b[22] = ':';
  writeTwoDigits(b + 23, c.second);
  std::memcpy(b + 25, " GMT", 4);
  out.append(b, sizeof b);
}

std::string httpDate(time_t t) {
  std::string out;
  out.reserve(29);
  appendHttpDate(out, t);
  return out;
}

std::optional<time_t> parseHttpDate(std::string_view s) {
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  // The length is compared before any character is read, so short input is never indexed out of
  // range. In each layout the weekday must be a known name, but it is not compared with the date.
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s[25] == ' ') {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (!isShortDay(s.substr(0, 3)) || !parseInt(s.substr(5, 2), day) ||
        !(month = monthIndex(s.substr(8, 3))) || !parseInt(s.substr(12, 4), year) ||
        !parseClock(s.substr(17, 8), h, m, sec) || s.substr(26) != "GMT")
      return std::nullopt;
  } else if (auto comma = s.find(", "); comma != std::string_view::npos && comma > 3) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view rest = s.substr(comma + 2);
    if (!isLongDay(s.substr(0, comma)) || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' ||
        rest[9] != ' ' || rest[18] != ' ' || !parseInt(rest.substr(0, 2), day) ||
        !(month = monthIndex(rest.substr(3, 3))) || !parseInt(rest.substr(7, 2), year) ||
        !parseClock(rest.substr(10, 8), h, m, sec) || rest.substr(19) != "GMT")
      return std::nullopt;
    // 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
    year += year < 69 ? 2000 : 1900;
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // Sun Nov  6 08:49:37 1994
    std::string_view d = s.substr(8, 2);
    // This layout pads a one-digit day with a space, which parseInt would refuse.
    if (d[0] == ' ') d.remove_prefix(1);
    if (!isShortDay(s.substr(0, 3)) || !(month = monthIndex(s.substr(4, 3))) || !parseInt(d, day) ||
        !parseClock(s.substr(11, 8), h, m, sec) || !parseInt(s.substr(20, 4), year))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is 1 to 12 here, since each branch refused 0. 1900 is no leap year, 2000 is one.
  int maxDay = kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
  // daysFromCivil does not check its day and would turn 31 April into 1 May.
  if (day < 1 || day > maxDay) return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 6 November 1994 is day 9075, so 08:49:37 gives 784080000 + 28800 + 2940 + 37 = 784111777.
  return static_cast<time_t>(days * 86400 + h * 3600 + m * 60 + sec);
}

}  // namespace tavu::http
