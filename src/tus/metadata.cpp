/*
 * Splits the header at its commas, each pair at its first space, and decodes the value; one bad
 * pair rejects the whole header.
 */
#include "tus/metadata.h"

#include "text/base64.h"

namespace tavu::tus {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isKey(std::string_view key) {
  if (key.empty()) return false;
  // Unsigned, so that bytes from 0x80 up compare above 0x7f instead of as negative numbers.
  for (unsigned char c : key)
    if (c <= ' ' || c >= 0x7f || c == ',') return false;
  return true;
}

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> parseUploadMetadata(
    std::string_view header) {
  std::map<std::string, std::string, std::less<>> out;
  // A missing or blank header is valid and gives an empty map; a trailing comma is not, since it
  // leaves a pair with an empty key.
  if (trimmed(header).empty()) return out;
  while (true) {
    const size_t comma = header.find(',');
    std::string_view pair = trimmed(header.substr(0, comma));
    const size_t space = pair.find(' ');
    std::string_view key = pair.substr(0, space);
    std::string_view value =
        space == std::string_view::npos ? std::string_view() : trimmed(pair.substr(space + 1));
    if (!isKey(key) || value.find(' ') != std::string_view::npos) return std::nullopt;
    std::optional<std::string> decoded = text::decodeBase64(value);
    if (!decoded) return std::nullopt;
    // emplace does not overwrite, so a repeated key shows as a failed insertion.
    if (!out.emplace(std::string(key), std::move(*decoded)).second) return std::nullopt;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace tavu::tus
