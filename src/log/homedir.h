#pragma once
#include <string>
#include <variant>

namespace tavu {

struct HomeDirError {
  std::string message;
};

// HOME, else HOMEDRIVE+HOMEPATH, else USERPROFILE; the first success is cached.
std::variant<std::string, HomeDirError> homeDir();

// Same look-up without the cache (tests).
std::variant<std::string, HomeDirError> lookUpHomeDir();

}  // namespace tavu
