#pragma once
// A small INI reader: only the default section (keys before the first header plus the
// section "DEFAULT") is kept. Names are lower-cased; each key keeps all its values in order.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

// Where a value came from, for messages about it.
struct IniOrigin {
  size_t line = 0;  // of the key, counted from 1
  // '#' or ';' when a comment was cut off right after other text ("pa#ss"), which is more
  // often part of the value than a comment; 0 otherwise.
  char gluedComment = 0;
};

struct IniDefaults {
  std::map<std::string, std::vector<std::string>> values;  // lower-cased key -> values
  std::map<std::string, std::vector<IniOrigin>> origins;   // the same keys, value for value

  // First value of a key, if present.
  const std::string* first(std::string_view key) const;
  // Every value of a key, in file order.
  const std::vector<std::string>* all(std::string_view key) const;
  // Origin of a key's value number `index`; a default origin when there is none.
  IniOrigin origin(std::string_view key, size_t index = 0) const;
};

struct IniError {
  size_t line = 0;
  std::string reason;
};

// nullopt on the first syntax error, which is described in `error` when one is given.
std::optional<IniDefaults> parseIni(std::string_view text, IniError* error = nullptr);

}  // namespace tavu
