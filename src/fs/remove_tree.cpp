/*
 * Deletes a tree depth first. removeEntry looks at an entry without following links, unlinks
 * whatever is no directory, and otherwise lists the directory, recurses into its children and
 * removes it last. Failures gather in one vector shared by the whole walk, and siblings are still
 * tried after one.
 */
#include "fs/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/dir_reader.h"
#include "fs/unique_fd.h"

namespace tavu::fs {

namespace {

void removeEntry(int dirFd, const std::string& name, const std::string& rel,
                 std::vector<RemoveFailure>& out) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) out.push_back({rel, errno});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) out.push_back({rel, errno});
    return;
  }
  UniqueFd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // No directory any more (a link or a file took its name): it goes as what it is now.
    if (err == ELOOP || err == ENOTDIR) {
      if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) out.push_back({rel, errno});
    } else if (err != ENOENT) {
      out.push_back({rel, err});
    }
    return;
  }
  DirReader reader(std::move(dir));
  std::optional<std::vector<DirEntry>> entries = reader.readAll();
  if (!entries) {
    out.push_back({rel, reader.error() != 0 ? reader.error() : EIO});
    return;
  }
  // Growth past this mark means something below failed and is named already: with 2 failures here
  // and 3 after the loop, a failing rmdir adds nothing.
  const size_t before = out.size();
  // This directory's descriptor stays open while its children go, so each level of depth holds
  // one.
  for (const DirEntry& e : *entries) removeEntry(reader.fd(), e.name, rel + "/" + e.name, out);
  reader.close();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && out.size() == before)
    out.push_back({rel, errno});
}

}  // namespace

std::vector<RemoveFailure> removeTreeAt(int dirFd, const std::string& name) {
  std::vector<RemoveFailure> out;
  removeEntry(dirFd, name, name, out);
  return out;
}

}  // namespace tavu::fs
