#pragma once
// The server's own state folder (the session signing key, the debug log). It may well lie
// inside a shared directory (a shared home directory holds it), yet no client ever sees,
// reads or changes it: listings leave it out, and requests that reach it find nothing.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::fs {

// Records the folder, which must exist; called once at start-up, before any request is
// served. Returns the folder's path with every link followed, nullopt when it cannot be
// looked at (errno says why).
std::optional<std::string> setStateDir(const std::string& path);

// Forgets the folder (tests).
void clearStateDir();

// The folder's path with every link followed; empty before setStateDir.
const std::string& stateDirPath();

// Whether a directory entry with inode `ino`, read in the open directory `dirFd`, is the
// state folder. Only an entry with the folder's inode costs a look at the directory.
bool isStateDirEntry(int dirFd, std::uint64_t ino);

// Whether a file that was opened (or looked at) is one of the state folder's files reached by
// another name: a hard link to the key in a share is the key. Such a file is served, copied,
// archived and written as if it were not there. Only a file with several names on the
// folder's device costs a look into the folder.
bool isStateFile(dev_t dev, std::uint64_t ino, std::uint64_t links);
inline bool isStateFile(const struct stat& st) {
  return isStateFile(st.st_dev, st.st_ino, st.st_nlink);
}

// Where a path with every link followed lies with respect to the state folder.
enum class StateDirReach {
  Apart,   // neither in it nor above it
  Inside,  // the folder itself or something in it
  Holds,   // a directory the folder lies in, at any depth
};
StateDirReach stateDirReachOf(std::string_view resolved);

}  // namespace tavu::fs
