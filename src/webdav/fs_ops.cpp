/*
 * Carries out the file-system side of the WebDAV methods, working from open directories and names
 * in them. The status calls meet in one statx wrapper whose result feeds the entity tag. Removal
 * and copying are left to the tree helpers; here their failures are turned into resource paths,
 * and the dead properties are kept in step with the files. Errors travel as errno values, which
 * can be mapped to an HTTP status at the end.
 */
#include "webdav/fs_ops.h"

#include "fs/copy_tree.h"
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
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tavu::webdav {

namespace {

// A failure of the tree copier, named as the resource it concerns.
TreeFailure resourceFailure(const fs::CopyFailure& f, const ResourcePath& from,
                            const ResourcePath& to) {
  // The copier reports paths relative to the tree's top: with `to` = "b" and rel "x/y" the result
  // is "b/x/y". An empty rel means the top itself, and an empty base adds no leading slash.
  const ResourcePath& base = f.atSource ? from : to;
  if (f.rel.empty()) return {base, f.error};
  return {base.empty() ? f.rel : base + "/" + f.rel, f.error};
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
  // The mask tells whether the file system really supplied a birth time; without that bit the
  // field holds nothing usable.
  e.created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  e.ino = sx.stx_ino;
  e.links = sx.stx_nlink;
  return e;
}

}  // namespace

EntryInfo statEntry(int dirFd, const char* name) { return statxEntry(dirFd, name, 0); }

EntryInfo statPath(const std::string& real) { return statEntry(AT_FDCWD, real.c_str()); }

// The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself, so a rename in the
// meantime does not matter.
EntryInfo statFd(int fd) { return statxEntry(fd, "", AT_EMPTY_PATH); }

std::optional<FsSpace> spaceOf(int fd) {
  struct statvfs v {};
  if (fd < 0 || ::fstatvfs(fd, &v) != 0) return std::nullopt;
  // A file system that keeps no count of its blocks (some FUSE ones) has no figures to give.
  if (v.f_blocks == 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0. With a unit of 4096,
  // 1000 blocks, 300 free and 250 open to ordinary users, available is 1024000 and used is
  // 2867200.
  const uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  FsSpace s;
  s.available = static_cast<uint64_t>(v.f_bavail) * unit;
  // Blocks kept back for the superuser count as neither: a client that shows used plus
  // available as the size shows a little less than the disk, what others may fill.
  s.used = v.f_bfree < v.f_blocks ? static_cast<uint64_t>(v.f_blocks - v.f_bfree) * unit : 0;
  return s;
}

std::string etagOf(const EntryInfo& e) {
  char buf[96];
  // Nanoseconds are included so that two writes within one second can differ. Inode 16, size 255
  // and a time of 1 s 5 ns give "10-ff-3b9aca05", quotes included.
  unsigned long long ns = static_cast<unsigned long long>(e.mtime.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(e.mtime.tv_nsec);
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(e.ino),
                static_cast<unsigned long long>(e.size), ns);
  return buf;
}

// A place that was not opened is reported like a missing entry, without a system call.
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
  // Unlike in copyTree, the failure paths begin with the removed entry's own name, so the parent
  // is put in front: for `p` = "a/b", rel "b/c" becomes "a/b/c".
  for (fs::RemoveFailure& f : fs::removeTreeAt(at.dir.get(), at.name))
    out.push_back({base.empty() ? std::move(f.rel) : base + "/" + f.rel, f.error});
  // After a partial failure the entry may still be there, so its side file must stay.
  if (out.empty()) props.removedAt(at.dir.get(), at.name);
  return out;
}

std::vector<TreeFailure> copyTree(int fromEntry, const Place& fromAt, const ResourcePath& from,
                                  const Place& toAt, const ResourcePath& to, bool deep,
                                  const DeadPropStore& props) {
  fs::CopyOptions options;
  options.deep = deep;
  // Side files travel with the resource they belong to.
  options.skip = [](std::string_view name) { return DeadPropStore::isSideFileName(name); };
  // Dead properties go along.
  options.copied = [&props](const fs::CopiedEntry& e) {
    // Hands on the copier's own descriptors and names, so the properties go to the entry just
    // copied.
    props.copyAt(PropsAt{e.source, e.sourceDir, e.sourceName},
                 PropsAt{e.copy, e.copyDir, e.copyName});
  };
  std::vector<TreeFailure> out;
  for (const fs::CopyFailure& f : fs::copyTreeAt(fromEntry, fromAt.dir.get(), fromAt.name,
                                                 toAt.dir.get(), toAt.dirPath, toAt.name, options))
    out.push_back(resourceFailure(f, from, to));
  return out;
}

// A missing path gives 409, not 404, as WebDAV does for a missing parent; a caller that wants 404
// must test for existence first. Unlisted errors, EIO for example, become 500.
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
