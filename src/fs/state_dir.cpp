#include "fs/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace tavu::fs {

namespace {

// Written once before the server's threads start, read without locks afterwards.
struct StateDir {
  std::string path;
  dev_t dev = 0;
  std::uint64_t ino = 0;
  bool known = false;
};

StateDir& state() {
  static StateDir s;
  return s;
}

}  // namespace

std::optional<std::string> setStateDir(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  struct stat st {};
  // Both lookups come before the record is touched, so a failure leaves the earlier one intact.
  if (::stat(r.get(), &st) != 0) return std::nullopt;
  StateDir& s = state();
  s.path = r.get();
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.known = true;
  return s.path;
}

void clearStateDir() { state() = StateDir{}; }

const std::string& stateDirPath() { return state().path; }

bool isStateDirEntry(int dirFd, std::uint64_t ino) {
  const StateDir& s = state();
  // Inode numbers are unique only within one file system, so a match still needs the device
  // compared.
  if (!s.known || ino != s.ino) return false;
  struct stat st {};
  return ::fstat(dirFd, &st) == 0 && st.st_dev == s.dev;
}

bool isStateFile(dev_t dev, std::uint64_t ino, std::uint64_t links) {
  const StateDir& s = state();
  if (!s.known || links < 2 || dev != s.dev) return false;
  // The folder's files change while the server runs (the debug log rolls, files are replaced
  // whole), so it is read again each time; it holds a few entries. Only an entry with the
  // same inode number is looked at more closely.
  std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(s.path.c_str()), &::closedir);
  if (!d) return false;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (e->d_ino != ino) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
        st.st_ino == ino)
      return true;
  }
  return false;
}

StateDirReach stateDirReachOf(std::string_view resolved) {
  const StateDir& s = state();
  if (!s.known || resolved.empty()) return StateDirReach::Apart;
  while (resolved.size() > 1 && resolved.back() == '/') resolved.remove_suffix(1);
  const std::string_view dir = s.path;
  if (resolved == dir) return StateDirReach::Inside;
  // With the folder at /srv/state, /srv/state/key is inside, while /srv/state2 fails the slash
  // test.
  if (resolved.size() > dir.size() && resolved.starts_with(dir) && resolved[dir.size()] == '/')
    return StateDirReach::Inside;
  // The root already ends in its slash, so the test below would look one character too far.
  if (resolved == "/") return StateDirReach::Holds;
  if (dir.size() > resolved.size() && dir.starts_with(resolved) && dir[resolved.size()] == '/')
    return StateDirReach::Holds;
  return StateDirReach::Apart;
}

}  // namespace tavu::fs
