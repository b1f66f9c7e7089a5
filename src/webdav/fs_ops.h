#pragma once
// The file-system work behind the methods: status of an entry, whole-tree removal and copy
// with the failures named per resource, and the names of our own that listings leave out.
#include "access/judged_place.h"
#include "fs/own_names.h"
#include "fs/unique_fd.h"
#include "webdav/dav_path.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::webdav {

class DeadPropStore;
struct PropsAt;

// Where a resource lies, as the gate opened it refusing links: the directory that holds it and
// its name there. The served directory itself is its own `dir`, with the name ".". Every
// change of the resource goes through `dir`, so a folder on the way swapped for a link after
// the judgement is never written through.
struct Place : JudgedPlace {
  // Whether `dir` is a directory (a file on the way opens as well).
  bool isDirectory() const;
  PropsAt props(int entryFd = -1) const;
};

struct EntryInfo {
  bool exists = false;
  bool dir = false;
  uint64_t size = 0;
  timespec mtime{};
  time_t created = 0;  // birth time where the file system knows it, else the change time
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t links = 0;
  int error = 0;  // errno when !exists
};

// Status of `name` in the open directory `dirFd` (AT_FDCWD for a full path); links followed.
EntryInfo statEntry(int dirFd, const char* name);
EntryInfo statPath(const std::string& real);
// Status of the entry an open descriptor (O_PATH will do) holds.
EntryInfo statFd(int fd);
// Status of the resource at `at`, a final link followed.
EntryInfo statAt(const Place& at);

// The figures of the file system that holds an entry, in bytes: what an unprivileged writer
// may still take, and what is taken (by everything on it, not just by the share).
struct FsSpace {
  uint64_t available = 0;
  uint64_t used = 0;
};
// Of the file system behind the descriptor `fd` (O_PATH will do); nullopt when it cannot tell.
std::optional<FsSpace> spaceOf(int fd);

// A strong validator from inode, size and modification time, quoted.
std::string etagOf(const EntryInfo& e);

struct TreeFailure {
  ResourcePath path;
  int error = 0;
};

// Removes the entry at `at`, the resource `p` (a link itself, never its target) and, for a
// directory, everything in it, each directory opened below the one before refusing links.
// Failures are named per resource; a directory that keeps a failed child is not named.
std::vector<TreeFailure> removeTree(const Place& at, const ResourcePath& p,
                                    const DeadPropStore& props);

// Copies the resource `from`, held by `fromEntry` (O_PATH will do) and found at `fromAt`, to
// `to` at `toAt` (which must not exist): a file with its content, which takes its name only
// once complete, a directory with everything below it when `deep`, the entries below opened
// refusing links and a link inside copied as a link. Dead properties go along.
std::vector<TreeFailure> copyTree(int fromEntry, const Place& fromAt, const ResourcePath& from,
                                  const Place& toAt, const ResourcePath& to, bool deep,
                                  const DeadPropStore& props);

// The HTTP status that names a system error.
int statusOfErrno(int err);

}  // namespace tavu::webdav
