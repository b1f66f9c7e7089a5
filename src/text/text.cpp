/*
 * Splits, trims, compares and rewrites byte strings without any locale for letter case. Splitting
 * and trimming return views into the caller's text, which must outlive them; the rewriting
 * functions build new strings. The case-insensitive functions rest on the one-character lowerAscii
 * of the header.
 */
#include "text/text.h"

#include <cstring>

namespace tavu::text {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    // After a final separator start equals s.size(), where substr is still valid and gives the
    // last, empty piece: "a," gives "a" and "".
    start = pos + 1;
  }
}

std::vector<std::string> splitCopies(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::string_view piece : split(s, sep)) out.emplace_back(piece);
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string_view trimLeft(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // With nothing but `chars` in s the position is npos, and substr would throw on it.
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s, std::string_view chars) {
  return trimRight(trimLeft(s, chars), chars);
}

std::string errorText(int err) {
  // Copied before it is changed, because the text strerror returns belongs to the C library.
  std::string out = std::strerror(err);
  if (!out.empty()) out[0] = lowerAscii(out[0]);
  return out;
}

std::string removeSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out.push_back(c);
  return out;
}

std::string backslashToSlash(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // The emptiness test comes first, since back() on an empty string is undefined.
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // One pass over the input, so the & of a reference just written is not escaped again: "<" ends
  // as "&lt;", not "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";  // U+FFFD: a NUL has no place in a page
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavu::text
