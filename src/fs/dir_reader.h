#pragma once
// One way to read a directory: "." and ".." are never returned, each entry carries its own
// type (a symbolic link is a link, never what it points to), and a read error is an error
// rather than a silently short list. The server's own state folder is never among the entries.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/unique_fd.h"

namespace tavu::fs {

enum class EntryType { Directory, Regular, Link, Other };

struct DirEntry {
  std::string name;  // the bytes the file system holds, valid UTF-8 or not
  EntryType type = EntryType::Other;
  // Of the entry itself (never what a link points to), filled only when asked for: the type
  // and permission bits, size, modification time, inode and device; other fields stay 0.
  struct stat info {};
};

struct ReadOptions {
  bool sorted = false;        // ascending byte order of the names
  bool withStat = false;      // fill `info`; an entry that vanishes meanwhile is left out
  bool skipOwnNames = false;  // leave out the server's own files (in progress, side files)
};

class DirReader {
 public:
  // `extraFlags` joins O_RDONLY | O_DIRECTORY | O_CLOEXEC (O_NOFOLLOW, for instance).
  explicit DirReader(const std::string& path, int extraFlags = 0);
  // Takes over a directory already opened, so that it can be looked at (fstat) before it is read.
  explicit DirReader(UniqueFd fd);
  ~DirReader();
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  bool isOpen() const { return fd_.valid(); }
  // errno of the open or read that failed; 0 while all went well.
  int error() const { return error_; }
  // The open directory's descriptor, for fstat and the *at calls; -1 when it is not open.
  int fd() const;

  // The next entry, or nullopt at the end and when the read fails (see error()).
  std::optional<DirEntry> next(bool withStat = false);
  // The entries not read yet; nullopt when the read fails.
  std::optional<std::vector<DirEntry>> readAll(const ReadOptions& options = {});

  // Lets the directory go before the reader ends (before a long write, for instance).
  void close();
  // Ends the reading and hands the descriptor over (for the *at calls that follow a walk).
  UniqueFd take();

 private:
  // The next raw record; nullptr at the end or on a failed read.
  const struct dirent64* nextRecord();

  UniqueFd fd_;
  int error_ = 0;
  bool ended_ = false;
  std::unique_ptr<char[]> buf_;
  size_t bufSize_ = 0;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Fills `info` (and `type`) of every entry, the names read in `dirFd`; an entry that cannot be
// looked at (gone meanwhile) is removed. Large directories are looked at on a few threads.
void statEntries(int dirFd, std::vector<DirEntry>& entries);

// Opens, reads and closes `path`: nullopt when it cannot be opened or read (a file included);
// `error`, when given, receives errno then.
std::optional<std::vector<DirEntry>> readDirectory(const std::string& path,
                                                   const ReadOptions& options = {},
                                                   int* error = nullptr);

}  // namespace tavu::fs
