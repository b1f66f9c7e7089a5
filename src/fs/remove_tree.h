#pragma once
// Removing an entry with everything below it by names relative to directories held open: each
// directory is opened below the one before it refusing links, so a folder swapped for a link
// while the removal runs is removed as a link and never walked into.
#include <string>
#include <vector>

namespace tavu::fs {

struct RemoveFailure {
  std::string rel;  // the entry's path below the starting directory, "/"-separated
  int error = 0;
};

// Removes the entry `name` of the open directory `dirFd` (an O_PATH one will do) and, for a
// directory, everything in it; a link goes as a link. An entry already gone is no failure;
// a directory that keeps a failed child is not named itself. The server's state folder is
// never among the entries read, so a directory that holds it stays (ENOTEMPTY).
std::vector<RemoveFailure> removeTreeAt(int dirFd, const std::string& name);

}  // namespace tavu::fs
