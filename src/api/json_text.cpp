#include "api/json_text.h"

#include <cstdio>

namespace tavu {

void appendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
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
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

std::string jsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendJsonEscaped(out, s);
  return out;
}

std::string localTimeText(time_t t) {
  // Read the zone once; localtime_r is not required to do it.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  tm local{};
  if (!localtime_r(&t, &local)) return "0000-00-00 00:00:00";
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  char buf[64];
  if (year < 0 || year > 9999) {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", year, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
  }
  // A listing formats one time per entry: plain digits cost a fraction of a formatted print.
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  std::string out = "0000-00-00 00:00:00";
  two(&out[0], static_cast<int>(year / 100));
  two(&out[2], static_cast<int>(year % 100));
  two(&out[5], local.tm_mon + 1);
  two(&out[8], local.tm_mday);
  two(&out[11], local.tm_hour);
  two(&out[14], local.tm_min);
  two(&out[17], local.tm_sec);
  return out;
}

}  // namespace tavu
