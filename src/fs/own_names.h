#pragma once
// The names the server gives its own files while it writes into a shared directory: content
// in progress lives under such a name until it is complete and takes its final name. Clients
// never see them in listings, searches or archives, where they would show a half-written file.
#include <string_view>

namespace tavu {

inline constexpr std::string_view kOwnNamePrefix = ".tavu-";
inline constexpr std::string_view kOwnNameSuffix = ".part";

// Whether a directory entry's name is one of ours: "<prefix>...<suffix>".
constexpr bool isOwnTemporaryName(std::string_view name) {
  return name.size() > kOwnNamePrefix.size() + kOwnNameSuffix.size() &&
         name.starts_with(kOwnNamePrefix) && name.ends_with(kOwnNameSuffix);
}

// Dead WebDAV properties of a file that takes no extended attributes live beside it under
// "<side prefix><name>" for as long as the file does.
inline constexpr std::string_view kOwnSideFilePrefix = ".tavu-davprops-";

constexpr bool isOwnSideFileName(std::string_view name) {
  return name.size() > kOwnSideFilePrefix.size() && name.starts_with(kOwnSideFilePrefix);
}

// Whether a directory entry is the server's own and stays out of what clients are shown.
constexpr bool isOwnName(std::string_view name) {
  return isOwnTemporaryName(name) || isOwnSideFileName(name);
}

// Whether any element of a client's path is such a name; both slashes separate elements, as a
// Windows client may write either.
constexpr bool holdsOwnName(std::string_view path) {
  while (!path.empty()) {
    size_t sep = path.find_first_of("/\\");
    if (isOwnName(path.substr(0, sep))) return true;
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return false;
}

}  // namespace tavu
