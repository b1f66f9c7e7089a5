#pragma once
// The Depth header of WebDAV requests: "0", "1" or "infinity". Each method has its own value
// for a request without one, and its own set of values it accepts.
#include <optional>
#include <string_view>

namespace tavu::webdav {

enum class Depth { Zero, One, Infinity };

// `absent` for an empty value; nullopt for any value other than the three (answered 400).
// "Infinity" is taken as well: some clients capitalise it.
std::optional<Depth> parseDepth(std::string_view text, Depth absent);

}  // namespace tavu::webdav
