#pragma once
// Where a request acts, as the gate judged it: the folder it opened, held since, and a name in
// that folder. Every handler that makes, renames, removes or looks at an entry by name (the
// API's file operations and text notes, WebDAV's methods) finds it here, so a folder on the way
// swapped for a link after the judgement is never acted through.
#include <optional>
#include <string>
#include <string_view>

#include "access/resolved_top.h"
#include "fs/unique_fd.h"
#include "http/request.h"

namespace tavu {

struct JudgedPlace {
  fs::UniqueFd dir;     // O_PATH descriptor of the folder; invalid when it was not reached
  std::string dirPath;  // the folder's link-free path
  std::string name;     // the entry's name in it
  explicit operator bool() const { return dir.valid(); }
};

// The entry the judgement names, in the folder that holds it: the folder the gate held, or
// that of the entry it opened, opened by its link-free path refusing links. Without a folder
// when the gate reached neither; `dirPath` and `name` are those of `resolved` whenever it is
// set.
JudgedPlace placeOfJudged(const http::JudgedTarget& t);

// `name` inside the folder the judgement names, through what the gate opened of it (without a
// folder when that does not exist).
JudgedPlace placeInJudged(const http::JudgedTarget& folder, std::string_view name);

// For an entry that does not exist: the nearest folder on the way that does, held open, and how
// many elements of `resolved` are missing below it. That is the folder the gate held when only
// the last element is missing, else the nearest one opened by its link-free path refusing
// links. nullopt when the gate reached nothing, the entry exists, or the walk met anything but
// a missing element (errno says what).
std::optional<Reached> missingBelowJudged(const http::JudgedTarget& t);

// Keeps what a resolution opened in the judgement, so that the handler acts on what was
// judged; without it (errno says why the resolution failed), the reason.
void holdReached(http::JudgedTarget& judged, std::optional<Reached> reached);

// The judgement the gate makes of the virtual path `path`: mapped, resolved with its last
// element as `final` says, and opened as the gate opens it. For a handler that reads its field
// otherwise than the gate's mapping does, so that what it acts on is judged the same way.
http::JudgedTarget judgeVirtualPath(std::string path, FinalLink final);

// The same judgement (links followed) for a route that reads the entry: a regular file that
// lies in its share without a link on the way is opened for reading at once,
// in the one open that judges it (`entryReadable`); anything else is judged as
// judgeVirtualPath judges it.
http::JudgedTarget judgeVirtualPathToRead(std::string path);

}  // namespace tavu
