#pragma once
#include <string_view>

namespace wildcard {

// True when the whole text matches the whole pattern ("*" any run, "?" one code point,
// everything else itself; case-sensitive, UTF-8 aware).
bool WildcardPatternMatch(std::string_view text, std::string_view pattern);

}  // namespace wildcard
