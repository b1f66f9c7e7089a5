#include "fs/copy_tree.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "api/safe_write.h"
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "fs/own_names.h"
#include "fs/state_dir.h"
#include "fs/unique_fd.h"

namespace tavu::fs {

namespace {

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

// The same straight under `name`, for a file nobody sees before the folder it is in is done.
int copyFileDirect(int in, int dirFd, const std::string& name) {
  UniqueFd out(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return errno;
  uint64_t copied = 0;
  if (std::error_code ec = copyFileData(in, out.get(), copied)) return ec.value();
  // Some file systems report a failed write only here.
  if (::close(out.release()) != 0 && errno != EINTR) return errno;
  return 0;
}

std::string below(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

struct CopyWalk {
  const CopyOptions& options;
  std::vector<CopyFailure>& out;

  void fail(const std::string& rel, bool atSource, int error) {
    out.push_back({rel, atSource, error});
  }

  // `src` is the entry (O_PATH) named `srcName` in `srcDir`; the copy becomes `dstName` in
  // `dstDir`. `rel` names both below the copied entry.
  void entry(int src, int srcDir, const std::string& srcName, int dstDir,
             const std::string& dstDirPath, const std::string& dstName, const std::string& rel) {
    struct stat st {};
    if (::fstat(src, &st) != 0) {
      fail(rel, true, errno);
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link inside the tree is copied as what it is; what it leads to is judged where it is
      // used.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(src, "", target, sizeof target - 1);
      if (n < 0) {
        fail(rel, true, errno);
        return;
      }
      target[n] = '\0';
      if (::symlinkat(target, dstDir, dstName.c_str()) != 0) fail(rel, false, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dstDir, dstName.c_str(), 0777) != 0) {
        fail(rel, false, errno);
        return;
      }
      UniqueFd made(
          ::openat(dstDir, dstName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) {
        fail(rel, false, errno);
        return;
      }
      if (options.copied) options.copied({src, srcDir, srcName, made.get(), dstDir, dstName});
      if (!options.deep) return;
      DirReader reader(reopen(src, O_RDONLY | O_DIRECTORY));
      std::optional<std::vector<DirEntry>> names = reader.readAll();
      if (!names) {
        fail(rel, true, reader.error() != 0 ? reader.error() : EIO);
        return;
      }
      const std::string madePath = dstDirPath + "/" + dstName;
      for (const DirEntry& e : *names) {
        if (isOwnName(e.name) || (options.skip && options.skip(e.name))) continue;
        UniqueFd child(::openat(reader.fd(), e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          if (errno != ENOENT) fail(below(rel, e.name), true, errno);
          continue;
        }
        entry(child.get(), reader.fd(), e.name, made.get(), madePath, e.name, below(rel, e.name));
      }
      return;
    }
    // Another name of the server's own files is not there to copy.
    if (isStateFile(st)) return;
    if (!S_ISREG(st.st_mode)) {
      fail(rel, false, EPERM);
      return;
    }
    UniqueFd in = reopen(src, O_RDONLY | O_NONBLOCK);
    if (!in) {
      fail(rel, true, errno);
      return;
    }
    const bool direct = options.finalNamesBelow && !rel.empty();
    if (int e = direct ? copyFileDirect(in.get(), dstDir, dstName)
                       : copyFileAt(in.get(), dstDir, dstDirPath, dstName)) {
      fail(rel, false, e);
      return;
    }
    if (options.copied) options.copied({src, srcDir, srcName, -1, dstDir, dstName});
  }
};

}  // namespace

std::vector<CopyFailure> copyTreeAt(int source, int sourceDir, const std::string& sourceName,
                                    int copyDir, const std::string& copyDirPath,
                                    const std::string& copyName, const CopyOptions& options) {
  std::vector<CopyFailure> out;
  CopyWalk walk{options, out};
  walk.entry(source, sourceDir, sourceName, copyDir, copyDirPath, copyName, "");
  return out;
}

}  // namespace tavu::fs
