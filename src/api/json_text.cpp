#include "api/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tavu {

namespace {

// Whether a byte needs more than itself inside a JSON string.
constexpr bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Names seldom hold a byte that needs escaping: runs without one go in whole.
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) continue;
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + from, s.size() - from);
}

std::string jsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendJsonEscaped(out, s);
  return out;
}

namespace {

// The text of `t` into `buf` (at least 32 bytes); returns its length.
size_t formatLocalTime(char* buf, time_t t) {
  // Read the zone once; localtime_r is not required to do it.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  tm local{};
  if (!localtime_r(&t, &local)) {
    std::memcpy(buf, "0000-00-00 00:00:00", 19);
    return 19;
  }
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    const int n = std::snprintf(buf, 32, "%04lld-%02d-%02d %02d:%02d:%02d", year, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), 31);
  }
  // A listing formats one time per entry: plain digits cost a fraction of a formatted print.
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, "0000-00-00 00:00:00", 19);
  two(&buf[0], static_cast<int>(year / 100));
  two(&buf[2], static_cast<int>(year % 100));
  two(&buf[5], local.tm_mon + 1);
  two(&buf[8], local.tm_mday);
  two(&buf[11], local.tm_hour);
  two(&buf[14], local.tm_min);
  two(&buf[17], local.tm_sec);
  return 19;
}

}  // namespace

std::string localTimeText(time_t t) {
  char buf[32];
  return std::string(buf, formatLocalTime(buf, t));
}

void appendLocalTime(std::string& out, time_t t) {
  // Files written together share their second: the last one converted is kept per thread.
  thread_local time_t lastTime = 0;
  thread_local char lastText[32];
  thread_local size_t lastSize = 0;
  if (lastSize == 0 || t != lastTime) {
    lastSize = formatLocalTime(lastText, t);
    lastTime = t;
  }
  out.append(lastText, lastSize);
}

void appendDecimal(std::string& out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace tavu
