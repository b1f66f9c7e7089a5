#pragma once
// UTF-8 of path and rule bytes. Names on disk and in the rules are bytes that need not be
// valid UTF-8, so decoding never fails as a whole: it tells, sequence by sequence, whether
// the bytes there form one code point, and each caller decides what an invalid byte becomes.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavu::text {

// Decodes the sequence that starts at s[i] (i < s.size()) into cp and returns its length in
// bytes (1 to 4). Returns 0, leaving cp unspecified, when the bytes there are no valid
// sequence: a stray continuation byte, an overlong form, a surrogate (U+D800 to U+DFFF), a
// value beyond U+10FFFF, or a sequence cut short by the end of s or by a byte that does not
// continue it.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);

// Appends the shortest UTF-8 form of cp (a code point up to U+10FFFF) to out.
void encodeUtf8(char32_t cp, std::string& out);

}  // namespace tavu::text
