#pragma once
#include <string>

namespace tavu {

// Applies the configuration file to settings() and the derived tables. A missing, unreadable
// or malformed file changes nothing; nothing is ever reported.
void parseConfigurationFile(const std::string& fileName);

}  // namespace tavu
