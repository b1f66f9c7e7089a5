#include "fs/no_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tavu::fs {

namespace {

std::atomic<bool> noOpenat2{false};

// Whether every element of `rel` is a real name: no empty, "." or ".." element.
bool cleanElements(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view e = rel.substr(start, end - start);
    if (e.empty() || e == "." || e == "..") return false;
    start = end + 1;
  }
  return true;
}

UniqueFd failWith(int err) {
  errno = err;
  return UniqueFd();
}

// A failed O_NOFOLLOW open of `name` says ELOOP for a link at the end, and ENOTDIR where a
// directory was asked for; either way, tell a link by its own status.
int refusalOf(int dirFd, const char* name, int err) {
  if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  }
  return err;
}

// One element at a time from `dirFd`: every directory on the way with O_NOFOLLOW, the last
// element with the caller's flags and O_NOFOLLOW.
UniqueFd walkNoLinks(int dirFd, std::string_view rel, int flags, mode_t mode) {
  UniqueFd cur;
  int at = dirFd;
  size_t start = 0;
  for (;;) {
    const size_t end = rel.find('/', start);
    const std::string name(
        rel.substr(start, end == std::string_view::npos ? rel.npos : end - start));
    if (end == std::string_view::npos) {
      int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return failWith(refusalOf(at, name.c_str(), errno));
      UniqueFd out(fd);
      // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it.
      struct stat st {};
      if ((flags & O_PATH) && ::fstat(out.get(), &st) == 0 && S_ISLNK(st.st_mode))
        return failWith(ELOOP);
      return out;
    }
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failWith(refusalOf(at, name.c_str(), errno));
    cur.reset(fd);
    at = cur.get();
    start = end + 1;
  }
}

UniqueFd openat2NoLinks(int dirFd, const char* path, int flags, mode_t mode, bool beneath) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int err = errno;
  if (err == ENOSYS || err == E2BIG || err == EPERM)
    noOpenat2.store(true, std::memory_order_relaxed);
  errno = err;
  return UniqueFd();
}

}  // namespace

bool openat2Missing() { return noOpenat2.load(std::memory_order_relaxed); }
void setOpenat2Missing(bool missing) { noOpenat2.store(missing, std::memory_order_relaxed); }

UniqueFd openNoLinks(const std::string& path, int flags, mode_t mode) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return failWith(EINVAL);
  const std::string_view rel = std::string_view(path).substr(1);
  if (rel.empty()) return UniqueFd(::open("/", flags | O_CLOEXEC, mode));
  if (!cleanElements(rel)) return failWith(EINVAL);
  if (!openat2Missing()) {
    UniqueFd fd = openat2NoLinks(AT_FDCWD, path.c_str(), flags, mode, false);
    if (fd || !openat2Missing()) return fd;
  }
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return root;
  return walkNoLinks(root.get(), rel, flags, mode);
}

UniqueFd openBelowNoLinks(int dirFd, std::string_view rel, int flags, mode_t mode) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos || !cleanElements(rel))
    return failWith(EINVAL);
  if (!openat2Missing()) {
    const std::string r(rel);
    UniqueFd fd = openat2NoLinks(dirFd, r.c_str(), flags, mode, true);
    if (fd || !openat2Missing()) return fd;
  }
  return walkNoLinks(dirFd, rel, flags, mode);
}

UniqueFd reopen(int fd, int flags, const std::string& path) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // The name under /proc is the kernel's handle on the very entry the descriptor holds.
  UniqueFd out(::open(link, (flags & ~O_NOFOLLOW) | O_CLOEXEC));
  if (out || path.empty()) return out;
  const int err = errno;
  struct stat have {};
  if (::fstat(fd, &have) != 0) return failWith(err);
  // Without /proc: the entry by its name, refusing links, and only when it is still the one held.
  out = openNoLinks(path, flags);
  struct stat now {};
  if (out &&
      (::fstat(out.get(), &now) != 0 || now.st_dev != have.st_dev || now.st_ino != have.st_ino))
    return failWith(ENOENT);
  return out;
}

ParentAndName openParentNoLinks(const std::string& path) {
  ParentAndName out;
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos || cut + 1 >= path.size()) {
    errno = EINVAL;
    return out;
  }
  out.name = path.substr(cut + 1);
  if (out.name == "." || out.name == "..") {
    errno = EINVAL;
    return out;
  }
  out.dir = openNoLinks(cut == 0 ? std::string("/") : path.substr(0, cut), O_PATH | O_DIRECTORY);
  return out;
}

}  // namespace tavu::fs
