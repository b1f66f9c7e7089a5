#include "webdav/fs_ops.h"

#include "fs/own_names.h"
#include "fs/state_dir.h"
#include "webdav/dead_props.h"

#include "fs/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tavu::webdav {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

using fs::UniqueFd;

std::vector<std::string> listNames(const std::string& real, int& err) {
  std::vector<std::string> names;
  DirPtr d(::opendir(real.c_str()));
  if (!d) {
    err = errno;
    return names;
  }
  err = 0;
  while (auto* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || fs::isStateDirEntry(::dirfd(d.get()), e->d_ino)) continue;
    names.emplace_back(n);
  }
  return names;
}

void removeInto(const std::string& root, const ResourcePath& p, std::vector<TreeFailure>& out) {
  std::string real = realOf(root, p);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) {
    if (errno != ENOENT) out.push_back({p, errno});
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    size_t before = out.size();
    int err = 0;
    auto names = listNames(real, err);
    if (err) {
      out.push_back({p, err});
      return;
    }
    for (auto& n : names) removeInto(root, childOf(p, n), out);
    if (::rmdir(real.c_str()) != 0 && out.size() == before) out.push_back({p, errno});
    return;
  }
  if (::unlink(real.c_str()) != 0) out.push_back({p, errno});
}

int copyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  if (fs::isStateFile(st)) return ENOENT;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return errno;
  bool fallback = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      int e = errno;
      ::unlink(to.c_str());
      return e;
    }
  }
  if (fallback) {
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.get(), 1 << 20);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::unlink(to.c_str());
        return e;
      }
      if (n == 0) break;
      ssize_t done = 0;
      while (done < n) {
        ssize_t w = ::write(out.get(), buf.get() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          int e = w < 0 ? errno : EIO;
          ::unlink(to.c_str());
          return e;
        }
        done += w;
      }
    }
  }
  if (!out.close()) {
    int e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

void copyInto(const std::string& root, const ResourcePath& from, const ResourcePath& to, bool deep,
              const DeadPropStore& props, std::vector<TreeFailure>& out) {
  std::string src = realOf(root, from), dst = realOf(root, to);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    out.push_back({from, errno});
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(dst.c_str(), 0777) != 0) {
      out.push_back({to, errno});
      return;
    }
    props.copy(from, to);
    if (!deep) return;
    int err = 0;
    auto names = listNames(src, err);
    if (err) {
      out.push_back({from, err});
      return;
    }
    for (auto& n : names) {
      // Side files travel with the resource they belong to.
      if (DeadPropStore::isSideFileName(n) || isOwnName(n)) continue;
      copyInto(root, childOf(from, n), childOf(to, n), true, props, out);
    }
    return;
  }
  // Another name of the server's own files is not there to copy.
  if (fs::isStateFile(st)) return;
  if (int e = copyFile(src, dst)) {
    out.push_back({to, e});
    return;
  }
  props.copy(from, to);
}

}  // namespace

namespace {

EntryInfo statxEntry(int dirFd, const char* name, int flags) {
  EntryInfo e;
  struct statx sx {};
  if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT | flags, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
      0) {
    e.error = errno;
    return e;
  }
  e.exists = true;
  e.dir = S_ISDIR(sx.stx_mode);
  e.size = sx.stx_size;
  e.mtime.tv_sec = sx.stx_mtime.tv_sec;
  e.mtime.tv_nsec = sx.stx_mtime.tv_nsec;
  e.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  e.ino = sx.stx_ino;
  e.links = sx.stx_nlink;
  return e;
}

}  // namespace

EntryInfo statEntry(int dirFd, const char* name) { return statxEntry(dirFd, name, 0); }

EntryInfo statPath(const std::string& real) { return statEntry(AT_FDCWD, real.c_str()); }

EntryInfo statFd(int fd) { return statxEntry(fd, "", AT_EMPTY_PATH); }

std::string etagOf(const EntryInfo& e) {
  char buf[96];
  unsigned long long ns = static_cast<unsigned long long>(e.mtime.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(e.mtime.tv_nsec);
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(e.ino),
                static_cast<unsigned long long>(e.size), ns);
  return buf;
}

std::vector<TreeFailure> removeTree(const std::string& root, const ResourcePath& p,
                                    const DeadPropStore& props) {
  std::vector<TreeFailure> out;
  removeInto(root, p, out);
  if (out.empty()) props.removed(p);
  return out;
}

std::vector<TreeFailure> copyTree(const std::string& root, const ResourcePath& from,
                                  const ResourcePath& to, bool deep, const DeadPropStore& props) {
  std::vector<TreeFailure> out;
  copyInto(root, from, to, deep, props, out);
  return out;
}

int statusOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 409;
    case EACCES:
    case EPERM:
    case EROFS:
      return 403;
    case ENOSPC:
    case EDQUOT:
      return 507;
    case EEXIST:
    case ENOTEMPTY:
      return 412;
    default:
      return 500;
  }
}

}  // namespace tavu::webdav
