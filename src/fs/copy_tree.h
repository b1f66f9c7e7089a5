#pragma once
// Copying an entry with everything below it by names relative to directories held open: each
// directory below is opened refusing links, a link inside the tree is copied as a link (what
// it leads to is judged where it is used), and a file takes its name only once complete.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::fs {

struct CopyFailure {
  std::string rel;        // the entry's path below the copied entry, "/"-separated; "" for itself
  bool atSource = false;  // the source's entry failed (a read), else the copy's (a write)
  int error = 0;
};

// Where an entry was read from and where its copy was made.
struct CopiedEntry {
  int source = -1;  // O_PATH of the source entry
  int sourceDir = -1;
  const std::string& sourceName;
  int copy = -1;  // O_PATH of the copy when it is a directory, else -1
  int copyDir = -1;
  const std::string& copyName;
};

struct CopyOptions {
  // A directory's entries are copied too.
  bool deep = true;
  // Files below the copied entry are written under their final names at once: for a copy
  // made under a temporary name of its own, which nobody sees until it is complete, a
  // temporary name per file only costs time.
  bool finalNamesBelow = false;
  // Entries of a directory that stay behind, besides the server's own names.
  std::function<bool(std::string_view name)> skip;
  // Called for every entry once it was copied.
  std::function<void(const CopiedEntry&)> copied;
};

// Copies the entry `source` (O_PATH will do), named `sourceName` in `sourceDir`, to `copyName`
// in `copyDir` (whose path is `copyDirPath`, for the names of temporary files), which must not
// exist. Failures are named per entry; the server's state folder and its files are never
// among what is copied.
std::vector<CopyFailure> copyTreeAt(int source, int sourceDir, const std::string& sourceName,
                                    int copyDir, const std::string& copyDirPath,
                                    const std::string& copyName, const CopyOptions& options);

}  // namespace tavu::fs
