#pragma once
// Bytes as lower-case hexadecimal text and back, as the server writes digests, ids and random
// names into its own files.
#include <optional>
#include <string>
#include <string_view>

namespace tavu::text {

// Two lower-case digits per byte.
std::string hexOf(std::string_view bytes);
// The bytes of lower-case hexadecimal text; nullopt for an odd length or any other character.
std::optional<std::string> unhex(std::string_view text);

}  // namespace tavu::text
