#pragma once
// The names and paths that clients give to the file operations and text notes, checked and
// turned into real paths.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fs/own_names.h"

namespace tavu {

// A name for a new or renamed entry: not empty, not "." or "..", no "/" or "\\". A NUL byte
// is refused too: the system calls would end the name there. So are the names the server
// gives its own files in a share (content in progress, property side files): a client's file
// under such a name would be hidden, removed or read as the server's own.
bool isPlainName(std::string_view name);

// No non-empty element once backslashes count as separators; the empty text is the root.
bool isRootPath(std::string_view virtualPath);

// The client's file name of an upload reduced to its last element: trailing separators
// dropped, everything up to the last "/" or "\\" dropped, then a drive letter with its colon.
std::string uploadFileName(std::string_view clientName);

// The text after the last "/" or "\\" (all of it when there is none).
std::string lastElement(std::string_view path);

// "text-YYYYMMDD-HHMMSS.txt" in local time.
std::string textNoteName(std::time_t t);

// A field the client sends percent-encoded, decoded once more; an absent field is the empty
// text. nullopt when an escape is malformed or the result holds a NUL byte (the file system
// would read the path only up to it, past the checks made on the whole text).
std::optional<std::string> decodePathField(const std::optional<std::string>& raw);

// `dir` and `rel` joined by "/" and cleaned lexically.
std::string joinClean(std::string_view dir, std::string_view rel);

// The directory part of a real path ("/" for an entry of the file-system root).
std::string parentDir(std::string_view realPath);

}  // namespace tavu
