#include "access/wildcard.h"

#include <vector>

#include "text/utf8.h"

namespace wildcard {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; a byte that does not start a valid sequence (overlong forms and
// surrogates included) becomes U+FFFD and consumes one byte.
std::vector<char32_t> stringToRuneSlice(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = tavu::text::decodeUtf8(s, i, cp);
    if (len == 0) {
      runes.push_back(kReplacement);
      ++i;
    } else {
      runes.push_back(cp);
      i += len;
    }
  }
  return runes;
}

// (n + 1) x (m + 1) cells, all false; cell (i, j) at i * (m + 1) + j.
std::vector<char> initLookupTable(size_t n, size_t m) {
  return std::vector<char>((n + 1) * (m + 1), 0);
}

}  // namespace

bool WildcardPatternMatch(std::string_view text, std::string_view pattern) {
  const std::vector<char32_t> t = stringToRuneSlice(text);
  const std::vector<char32_t> p = stringToRuneSlice(pattern);
  const size_t n = t.size(), m = p.size();
  if (m == 0) return n == 0;

  std::vector<char> table = initLookupTable(n, m);
  const auto cell = [&](size_t i, size_t j) -> char& { return table[i * (m + 1) + j]; };
  cell(0, 0) = 1;
  // Empty text matches only leading stars: for "**a", cells 1 and 2 become true and cell 3 stays
  // false.
  for (size_t j = 1; j <= m; ++j)
    if (p[j - 1] == U'*') cell(0, j) = cell(0, j - 1);

  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const char32_t pc = p[j - 1];
      // A star matches nothing (left cell) or takes one more code point (cell above).
      if (pc == U'*')
        cell(i, j) = cell(i, j - 1) || cell(i - 1, j);
      else if (pc == U'?' || pc == t[i - 1])
        cell(i, j) = cell(i - 1, j - 1);
    }
  }
  return cell(n, m) != 0;
}

}  // namespace wildcard
