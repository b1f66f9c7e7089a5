#pragma once
// Files that appear under their final name only once complete: the content goes to a
// temporary name in the target directory first, so a failure part-way leaves the old state.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/unique_fd.h"

namespace tavu {

class PendingFile {
 public:
  PendingFile() = default;
  // Closes and removes the temporary file unless it was placed or kept.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates "<dir>/.tavu-<purpose>-<random>.part" exclusively, with mode 0644 (before the
  // file-creation mask).
  std::error_code create(const std::string& dir, std::string_view purpose);
  // The same in the open directory `dirFd` (an O_PATH descriptor will do; it is duplicated),
  // whose path is `dir`: the file is made, placed and removed by its name in that directory
  // (O_NOFOLLOW, renameat, unlinkat), so a folder swapped for a link meanwhile is not written
  // through.
  std::error_code createAt(int dirFd, const std::string& dir, std::string_view purpose);
  // Creates "<dir>/<prefix><random>.part" exclusively, for files whose leftovers a clean-up
  // finds by their own prefix.
  std::error_code createPrefixed(const std::string& dir, std::string_view prefix);
  // The same in the open directory `dirFd`, whose path is `dir`.
  std::error_code createPrefixedAt(int dirFd, const std::string& dir, std::string_view prefix);
  // Takes up the temporary file `name` (one of our own names) that an earlier request made in
  // `dirFd` and kept, for writing: it stays where it is when this object goes, unless placed.
  std::error_code openAt(int dirFd, const std::string& dir, const std::string& name);
  // Leaves the file under its temporary name when this object goes, unless it is placed: the
  // content goes on growing in a later request.
  void keep() { kept_ = true; }
  std::error_code write(std::string_view data);
  // Appends the whole content of the file at `path`; `copied` counts the bytes.
  std::error_code copyFrom(const std::string& path, uint64_t& copied);
  // The same from the open file `src`, from its current offset on.
  std::error_code copyFromFd(int src, uint64_t& copied);
  std::error_code setMode(mode_t mode);
  std::error_code sync();

  // Closes the file and gives it the name `finalPath`; fails (EEXIST) when anything has that
  // name, which then stays untouched.
  std::error_code placeNoReplace(const std::string& finalPath);
  // Closes the file and puts it in the place of whatever has the name `finalPath`.
  std::error_code placeReplace(const std::string& finalPath);
  // As placeNoReplace, under `name` in the temporary file's own directory.
  std::error_code placeNoReplaceAt(const std::string& name);
  // As placeReplace, under `name` in the temporary file's own directory.
  std::error_code placeReplaceAt(const std::string& name);

  const std::string& path() const { return path_; }
  // The temporary name in its directory.
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

 private:
  std::error_code closeFile();

  std::string path_;
  fs::UniqueFd dir_;  // the directory the file was made in
  std::string name_;  // its name there
  int fd_ = -1;
  bool placed_ = false;
  bool kept_ = false;
};

// Renames `from` to `to` unless `to` exists (EEXIST then) in one step; `unsupported` tells
// that the file system cannot do that, and nothing was changed.
std::error_code renameNoReplace(const std::string& from, const std::string& to, bool& unsupported);
// The same for a file by a hard link and an unlink, for file systems without the above.
std::error_code linkNoReplace(const std::string& from, const std::string& to);

// A fresh name of the server's own for something in progress, "<prefix><purpose>-<random>
// <suffix>" (see fs/own_names.h); empty when no random source answers.
std::string ownTemporaryName(std::string_view purpose);

// Appends what is left of the open file `src`, from its current offset on, to the open file
// `dst`; `copied` counts the bytes.
std::error_code copyFileData(int src, int dst, uint64_t& copied);

// All of `data` to the file descriptor, however many writes that takes.
std::error_code writeAll(int fd, std::string_view data);

// The system's text for a failure.
std::string errorText(const std::error_code& ec);

}  // namespace tavu
