/*
 * Matches a whole text against a pattern with a table instead of backtracking, so many stars
 * cannot make the time explode. Both strings are first decoded to code points, which lets "?"
 * consume one character however many bytes it takes. Cell (i, j) then tells whether the first i
 * code points of the text match the first j of the pattern; time and memory grow with the product
 * of both lengths.
 */
#include "access/wildcard.h"

#include <vector>

namespace wildcard {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; a byte that does not start a valid sequence (overlong forms and
// surrogates included) becomes U+FFFD and consumes one byte.
std::vector<char32_t> stringToRuneSlice(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c0 = b(0);
    if (c0 < 0x80) {
      runes.push_back(c0);
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    // Bounds for the second byte alone: raising lo after E0 and F0 rejects overlong forms,
    // lowering hi after ED rejects surrogates and after F4 values above U+10FFFF. ED A0 80 fails
    // because A0 > 9F and yields three U+FFFD, one per byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      len = 2;
      cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      len = 3;
      cp = c0 & 0x0F;
      if (c0 == 0xE0) lo = 0xA0;
      if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      len = 4;
      cp = c0 & 0x07;
      if (c0 == 0xF0) lo = 0x90;
      if (c0 == 0xF4) hi = 0x8F;
    }
    // The length is tested before any b(k), so a sequence cut off at the end is never read past
    // the view.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char ck = b(k);
      ok = ck >= (k == 1 ? lo : 0x80) && ck <= (k == 1 ? hi : 0xBF);
      cp = (cp << 6) | (ck & 0x3F);
    }
    if (ok) {
      runes.push_back(cp);
      i += len;
    } else {
      runes.push_back(kReplacement);
      ++i;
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
