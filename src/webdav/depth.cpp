/*
 * Maps the header text by exact, case-sensitive comparison, so "INFINITY", "01" or " 1" gives
 * nullopt.
 */
#include "webdav/depth.h"

namespace tavu::webdav {

std::optional<Depth> parseDepth(std::string_view text, Depth absent) {
  if (text.empty()) return absent;
  if (text == "0") return Depth::Zero;
  if (text == "1") return Depth::One;
  if (text == "infinity" || text == "Infinity") return Depth::Infinity;
  return std::nullopt;
}

}  // namespace tavu::webdav
