#pragma once
// The names and paths that clients give to the file operations and text notes, checked and
// turned into real paths.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fs/own_names.h"

namespace tavu {

class MulPathMgr;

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

// The path fields of upload (`folder`), the new folder and the existence check (`file`).
enum class PathField { Folder, NewDir, File };

// How those handlers read their field beside the mapping the gate judged it by. Mostly alike;
// a few spellings they read their own way: with one shared directory, a first element named
// like the directory is an entry of that name there; with several, a folder that starts with
// "//", or a new folder without a leading "/", names its shared directory by its second
// element, a file directly below the virtual root names none, and a file without any
// separator lies in the shared directory of its own name.
struct FieldReading {
  bool refused = false;  // the handler's reading names no shared directory
  // Where the handler reads the field otherwise: that place, spelled as the gate's mapping
  // reads it.
  std::optional<std::string> respelled;
};
FieldReading readPathField(PathField field, std::string_view text, const MulPathMgr& mgr);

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
