#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace tavu {

// What keeps a configuration file from being used.
struct ConfigFault {
  size_t line = 0;  // counted from 1; 0 for the file as a whole
  std::string reason;
};

// Applies the configuration file to settings() and the derived tables; an empty name reads
// nothing. A file that cannot be read, breaks the syntax, names an unknown key or gives a
// value its key cannot take changes nothing and is answered with its earliest fault.
std::optional<ConfigFault> parseConfigurationFile(const std::string& fileName);

// The one line that reports a fault: the file, the line and the reason.
std::string configFaultMessage(const std::string& fileName, const ConfigFault& fault);

}  // namespace tavu
