#pragma once
// A small INI reader: only the default section (keys before the first header plus the
// section "DEFAULT") is kept. Names are lower-cased; each key keeps all its values in order.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

struct IniDefaults {
  std::map<std::string, std::vector<std::string>> values;  // lower-cased key -> values

  // First value of a key, if present.
  const std::string* first(std::string_view key) const;
  // Every value of a key, in file order.
  const std::vector<std::string>* all(std::string_view key) const;
};

// nullopt on any syntax error.
std::optional<IniDefaults> parseIni(std::string_view text);

}  // namespace tavu
