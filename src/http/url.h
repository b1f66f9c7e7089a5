#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavu::http {

// Percent-decoding of a path ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> decodePath(std::string_view s);
// The same into `out`, whose room is reused; false (and `out` unspecified) on a malformed
// escape.
bool decodePathInto(std::string_view s, std::string& out);
// Percent-decoding of a query component ("+" becomes a space); nullopt on a malformed escape.
std::optional<std::string> decodeQueryComponent(std::string_view s);
// Escapes a path for a Location header or a link: keeps unreserved characters, "/" and the
// sub-delimiters that are safe in a path.
std::string escapePath(std::string_view s);
// Escapes a query component ("/" and spaces included).
std::string escapeQueryComponent(std::string_view s);

}  // namespace tavu::http
