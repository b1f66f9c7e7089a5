#include "webdav/fs_ops.h"

#include "api/safe_write.h"
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "fs/own_names.h"
#include "fs/remove_tree.h"
#include "fs/state_dir.h"
#include "fs/unique_fd.h"
#include "webdav/dead_props.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tavu::webdav {

namespace {

using fs::UniqueFd;

// The content of the open file `in` under `name` in `dirFd`: written to a name of our own
// there first, so the copy never shows half a file under its final name.
int copyFileAt(int in, int dirFd, const std::string& dirPath, const std::string& name) {
  PendingFile out;
  if (std::error_code ec = out.createAt(dirFd, dirPath, "copy")) return ec.value();
  uint64_t copied = 0;
  if (std::error_code ec = out.copyFromFd(in, copied)) return ec.value();
  if (std::error_code ec = out.placeNoReplaceAt(name)) return ec.value();
  return 0;
}

struct CopyWalk {
  const DeadPropStore& props;
  bool deep;
  std::vector<TreeFailure>& out;

  // `src` is the entry (O_PATH) named `srcName` in `srcDir`; the copy becomes `dstName` in
  // `dstDir`.
  void entry(int src, int srcDir, const std::string& srcName, const ResourcePath& from, int dstDir,
             const std::string& dstDirPath, const std::string& dstName, const ResourcePath& to) {
    struct stat st {};
    if (::fstat(src, &st) != 0) {
      out.push_back({from, errno});
      return;
    }
    const PropsAt fromProps{src, srcDir, srcName};
    if (S_ISLNK(st.st_mode)) {
      // A link inside the tree is copied as what it is; what it leads to is judged where it is
      // used.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target, sizeof target - 1);
      if (n < 0) {
        out.push_back({from, errno});
        return;
      }
      target[n] = '\0';
      if (::symlinkat(target, dstDir, dstName.c_str()) != 0) out.push_back({to, errno});
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dstDir, dstName.c_str(), 0777) != 0) {
        out.push_back({to, errno});
        return;
      }
      UniqueFd made(
          ::openat(dstDir, dstName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) {
        out.push_back({to, errno});
        return;
      }
      props.copyAt(fromProps, PropsAt{made.get(), dstDir, dstName});
      if (!deep) return;
      fs::DirReader reader(fs::reopen(src, O_RDONLY | O_DIRECTORY));
      std::optional<std::vector<fs::DirEntry>> names = reader.readAll();
      if (!names) {
        out.push_back({from, reader.error() != 0 ? reader.error() : EIO});
        return;
      }
      const std::string madePath = dstDirPath + "/" + dstName;
      for (const fs::DirEntry& e : *names) {
        // Side files travel with the resource they belong to.
        if (DeadPropStore::isSideFileName(e.name) || isOwnName(e.name)) continue;
        UniqueFd child(::openat(reader.fd(), e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          if (errno != ENOENT) out.push_back({childOf(from, e.name), errno});
          continue;
        }
        entry(child.get(), reader.fd(), e.name, childOf(from, e.name), made.get(), madePath, e.name,
              childOf(to, e.name));
      }
      return;
    }
    // Another name of the server's own files is not there to copy.
    if (fs::isStateFile(st)) return;
    if (!S_ISREG(st.st_mode)) {
      out.push_back({to, EPERM});
      return;
    }
    UniqueFd in = fs::reopen(src, O_RDONLY | O_NONBLOCK);
    if (!in) {
      out.push_back({from, errno});
      return;
    }
    if (int e = copyFileAt(in.get(), dstDir, dstDirPath, dstName)) {
      out.push_back({to, e});
      return;
    }
    props.copyAt(fromProps, PropsAt{-1, dstDir, dstName});
  }
};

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

EntryInfo statAt(const Place& at) {
  if (!at) {
    EntryInfo missing;
    missing.error = ENOENT;
    return missing;
  }
  return statEntry(at.dir.get(), at.name.c_str());
}

bool Place::isDirectory() const {
  struct stat st {};
  return dir && ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

PropsAt Place::props(int entryFd) const { return PropsAt{entryFd, dir.get(), name}; }

std::vector<TreeFailure> removeTree(const Place& at, const ResourcePath& p,
                                    const DeadPropStore& props) {
  std::vector<TreeFailure> out;
  const ResourcePath base = parentOf(p);
  for (fs::RemoveFailure& f : fs::removeTreeAt(at.dir.get(), at.name))
    out.push_back({base.empty() ? std::move(f.rel) : base + "/" + f.rel, f.error});
  if (out.empty()) props.removedAt(at.dir.get(), at.name);
  return out;
}

std::vector<TreeFailure> copyTree(int fromEntry, const Place& fromAt, const ResourcePath& from,
                                  const Place& toAt, const ResourcePath& to, bool deep,
                                  const DeadPropStore& props) {
  std::vector<TreeFailure> out;
  CopyWalk walk{props, deep, out};
  walk.entry(fromEntry, fromAt.dir.get(), fromAt.name, from, toAt.dir.get(), toAt.dirPath,
             toAt.name, to);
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
