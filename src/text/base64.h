#pragma once
// Base64 in the two spellings the server reads: the URL-safe one of its session tokens, and
// the standard one of Basic credentials and upload metadata.
#include <optional>
#include <string>
#include <string_view>

namespace tavu::text {

// The URL-safe alphabet without padding.
std::string base64url(std::string_view in);
// Only the canonical unpadded form decodes, so every token has exactly one spelling and an
// altered character always changes the decoded bytes.
std::optional<std::string> unbase64url(std::string_view in);

// The standard alphabet; the final padding may be left out. nullopt for any other character,
// or a lone final sextet.
std::optional<std::string> decodeBase64(std::string_view in);

}  // namespace tavu::text
