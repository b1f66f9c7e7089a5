/*
 * Percent-decodes and escapes URL text. The public functions only pick settings for two shared
 * routines: whether "+" stands for a space, and which reserved characters stay bare. Decoding is a
 * single pass, so "%2541" gives "%41", not "A".
 */
#include "http/url.h"

namespace tavu::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` must not view `out`, which is cleared first but keeps its capacity for reuse.
bool decodeInto(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  // Most paths hold no escape: taken as they are, in one copy.
  size_t plain = s.find_first_of(plusIsSpace ? std::string_view("%+") : std::string_view("%"));
  if (plain == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  out.assign(s.substr(0, plain));
  for (size_t i = plain; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside `s`: for "%4", 0 + 2 >= 2 fails before they are read.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!decodeInto(s, plusIsSpace, out)) return std::nullopt;
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up index `hex` with 8 to 15 and never below zero: 0xC3
  // becomes "%C3".
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decodePath(std::string_view s) { return decode(s, false); }

bool decodePathInto(std::string_view s, std::string& out) { return decodeInto(s, false, out); }

std::optional<std::string> decodeQueryComponent(std::string_view s) { return decode(s, true); }

// "?" and "#" are escaped, so they cannot end the path early. "%" is too, so escaping twice turns
// "%20" into "%2520".
std::string escapePath(std::string_view s) { return escape(s, "/$&+,:;=@", false); }

std::string escapeQueryComponent(std::string_view s) { return escape(s, "", true); }

}  // namespace tavu::http
