#pragma once
// The small files the server keeps in its own state folder (the ended sessions, the share
// links): read whole at start-up, and written whole by the one file writer, so that a crash
// leaves either the old file or the new one, never a mixture.
#include <optional>
#include <string>
#include <string_view>

namespace tavu {

struct StateFileText {
  std::string text;     // the content; empty for a missing file
  std::string failure;  // why the file exists but cannot be read; empty on success
};

// Reads `path` whole. The state folder is the server's own: a link there is nobody's file and
// is refused.
StateFileText readStateFile(const std::string& path);

// Writes `text` to a new file beside `path` (mode 0600 before anything is written, like the
// key beside it), syncs it and renames it over `path`. Returns the failure reason.
std::optional<std::string> writeStateFile(const std::string& path, std::string_view text);

}  // namespace tavu
