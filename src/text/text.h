#pragma once
// Small string helpers shared across the code base. All of them work on bytes and know only
// ASCII letters and blanks, so UTF-8 text passes through them unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace tavu::text {

// The blanks of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiBlanks = " \t\r\n\v\f";
// Optional white space between the parts of an HTTP header value.
inline constexpr std::string_view kHeaderSpace = " \t";

// The pieces between the separators: "a,,b" gives "a", "", "b"; the empty text gives one empty
// piece. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep);
// The same pieces as owned strings.
std::vector<std::string> splitCopies(std::string_view s, char sep);

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string lowerAscii(std::string_view s);
bool iequalsAscii(std::string_view a, std::string_view b);

// s without the leading and/or trailing characters that are in `chars`.
std::string_view trimLeft(std::string_view s, std::string_view chars = kAsciiBlanks);
std::string_view trimRight(std::string_view s, std::string_view chars = kAsciiBlanks);
std::string_view trim(std::string_view s, std::string_view chars = kAsciiBlanks);

// s without any ' ' (other blanks stay).
std::string removeSpaces(std::string_view s);

// The system's text for an errno value as a reason inside a message, its first letter in
// lower case: "address already in use".
std::string errorText(int err);

// s with every '\' turned into '/', for paths written in either form.
std::string backslashToSlash(std::string_view s);

// dir + "/" + name, with no second slash when dir already ends in one; an empty dir gives
// "/name".
std::string joinPath(std::string_view dir, std::string_view name);

// Text for HTML content and quoted attribute values: & < > " ' become references, and a NUL
// (which has no place in a page) becomes U+FFFD.
std::string escapeHtml(std::string_view s);

}  // namespace tavu::text
