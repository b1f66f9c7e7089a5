#pragma once
// The file-system work behind the methods: status of an entry, whole-tree removal and copy
// with the failures named per resource, and the names of our own that listings leave out.
#include "fs/own_names.h"
#include "webdav/dav_path.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::webdav {

class DeadPropStore;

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

// A strong validator from inode, size and modification time, quoted.
std::string etagOf(const EntryInfo& e);

struct TreeFailure {
  ResourcePath path;
  int error = 0;
};

// Removes the entry (a link itself, never its target) and, for a directory, everything in
// it. Failures are named per resource; a directory that keeps a failed child is not named.
std::vector<TreeFailure> removeTree(const std::string& root, const ResourcePath& p,
                                    const DeadPropStore& props);

// Copies `from` to `to` (which must not exist): a file with its content, a directory with
// everything below it when `deep`. Dead properties go along.
std::vector<TreeFailure> copyTree(const std::string& root, const ResourcePath& from,
                                  const ResourcePath& to, bool deep, const DeadPropStore& props);

// The HTTP status that names a system error.
int statusOfErrno(int err);

}  // namespace tavu::webdav
