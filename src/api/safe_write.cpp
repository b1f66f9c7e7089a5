#include "api/safe_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fs/file_write.h"
#include "fs/lacks_feature.h"
#include "fs/own_names.h"
#include "fs/unique_fd.h"
#include "text/hex.h"

namespace tavu {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// Temporary names need to be unlikely to collide, not secret: the kernel's generator keeps no
// state in the threads that make files (the crypto library's would, per thread).
std::string randomHex() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  return text::hexOf(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Between file systems, or where the kernel cannot copy in place, copy_file_range refuses
// before copying anything.
bool copyRangeUnavailable(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// A file system without hard links answers EPERM (or whatever it answers for features it
// lacks) to every link, whatever the names.
bool linksUnavailable(int dirFd, int err) { return err == EPERM || fs::lacksFeature(dirFd, err); }

}  // namespace

std::string ownTemporaryName(std::string_view purpose) {
  std::string random = randomHex();
  if (random.empty()) return {};
  return std::string(kOwnNamePrefix) + std::string(purpose) + "-" + random +
         std::string(kOwnNameSuffix);
}

std::error_code writeAll(int fd, std::string_view data) {
  if (int err = fs::writeFileData(fd, data)) return {err, std::system_category()};
  return {};
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !kept_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

std::error_code PendingFile::create(const std::string& dir, std::string_view purpose) {
  fs::UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return lastError();
  return createAt(d.get(), dir, purpose);
}

std::error_code PendingFile::createAt(int dirFd, const std::string& dir, std::string_view purpose) {
  return createPrefixedAt(dirFd, dir, std::string(kOwnNamePrefix) + std::string(purpose) + "-");
}

std::error_code PendingFile::createPrefixed(const std::string& dir, std::string_view prefix) {
  fs::UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return lastError();
  return createPrefixedAt(d.get(), dir, prefix);
}

std::error_code PendingFile::createPrefixedAt(int dirFd, const std::string& dir,
                                              std::string_view prefix) {
  fs::UniqueFd d(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!d) return lastError();
  std::string dirPrefix = dir;
  if (dirPrefix.empty() || dirPrefix.back() != '/') dirPrefix += '/';
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string random = randomHex();
    if (random.empty()) return std::make_error_code(std::errc::resource_unavailable_try_again);
    std::string name = std::string(prefix) + random + std::string(kOwnNameSuffix);
    int fd =
        ::openat(d.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fd_ = fd;
      dir_ = std::move(d);
      path_ = dirPrefix + name;
      name_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return lastError();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code PendingFile::openAt(int dirFd, const std::string& dir, const std::string& name) {
  if (!isOwnTemporaryName(name) || name.find('/') != std::string::npos)
    return std::make_error_code(std::errc::invalid_argument);
  fs::UniqueFd d(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!d) return lastError();
  int fd = ::openat(d.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return lastError();
  fd_ = fd;
  dir_ = std::move(d);
  path_ = dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
  name_ = name;
  kept_ = true;
  return {};
}

std::error_code PendingFile::placeNoReplaceAt(const std::string& name) {
  if (std::error_code ec = closeFile()) return ec;
  if (::renameat2(dir_.get(), name_.c_str(), dir_.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
    placed_ = true;
    return {};
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return {err, std::system_category()};
  // Without an exchange-free rename: a hard link fails on an existing name just the same.
  if (::linkat(dir_.get(), name_.c_str(), dir_.get(), name.c_str(), 0) == 0) {
    placed_ = true;
    ::unlinkat(dir_.get(), name_.c_str(), 0);
    return {};
  }
  const int linkErr = errno;
  if (!linksUnavailable(dir_.get(), linkErr)) return {linkErr, std::system_category()};
  // Neither (FUSE mounts of network storage): the name is taken only if it is free just
  // before the rename. The file is complete either way; only a name made in that instant by
  // someone else would be replaced.
  struct stat st {};
  if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::make_error_code(std::errc::file_exists);
  if (errno != ENOENT) return lastError();
  if (::renameat(dir_.get(), name_.c_str(), dir_.get(), name.c_str()) != 0) return lastError();
  placed_ = true;
  return {};
}

std::error_code PendingFile::placeReplaceAt(const std::string& name) {
  if (std::error_code ec = closeFile()) return ec;
  if (::renameat(dir_.get(), name_.c_str(), dir_.get(), name.c_str()) != 0) return lastError();
  placed_ = true;
  return {};
}

std::error_code PendingFile::write(std::string_view data) { return writeAll(fd_, data); }

std::error_code PendingFile::copyFrom(const std::string& path, uint64_t& copied) {
  copied = 0;
  fs::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return lastError();
  return copyFromFd(src.get(), copied);
}

std::error_code PendingFile::copyFromFd(int src, uint64_t& copied) {
  return copyFileData(src, fd_, copied);
}

std::error_code copyFileData(int src, int dst, uint64_t& copied) {
  copied = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, size_t(1) << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (!copyRangeUnavailable(errno)) return lastError();
    break;
  }

  // Plain copy from where the fast path stopped: both file offsets have moved along with it.
  constexpr size_t kBuffer = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    ssize_t n = ::read(src, buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return {};
    if (std::error_code ec = writeAll(dst, std::string_view(buf.get(), static_cast<size_t>(n))))
      return ec;
    copied += static_cast<uint64_t>(n);
  }
}

std::error_code PendingFile::setMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return lastError();
  return {};
}

std::error_code PendingFile::sync() {
  if (::fsync(fd_) != 0) return lastError();
  return {};
}

std::error_code PendingFile::closeFile() {
  int fd = fd_;
  // Cleared before closing, so that even after a failed close the destructor cannot close a number
  // that may since belong to another file.
  fd_ = -1;
  // Some file systems report a failed write only here.
  if (::close(fd) != 0 && errno != EINTR) return lastError();
  return {};
}

std::error_code PendingFile::placeNoReplace(const std::string& finalPath) {
  if (std::error_code ec = closeFile()) return ec;
  bool unsupported = false;
  std::error_code ec = renameNoReplace(path_, finalPath, unsupported);
  if (unsupported) ec = linkNoReplace(path_, finalPath);
  if (unsupported && ec && linksUnavailable(dir_.get(), ec.value())) {
    // As in placeNoReplaceAt: the name is taken only if it is free just before the rename.
    struct stat st {};
    if (::lstat(finalPath.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return lastError();
    ec.clear();
    if (::rename(path_.c_str(), finalPath.c_str()) != 0) ec = lastError();
  }
  if (!ec) placed_ = true;
  return ec;
}

std::error_code PendingFile::placeReplace(const std::string& finalPath) {
  if (std::error_code ec = closeFile()) return ec;
  if (::rename(path_.c_str(), finalPath.c_str()) != 0) return lastError();
  placed_ = true;
  return {};
}

std::error_code renameNoReplace(const std::string& from, const std::string& to, bool& unsupported) {
  unsupported = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  int err = errno;
  unsupported = err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
  return {err, std::system_category()};
}

std::error_code linkNoReplace(const std::string& from, const std::string& to) {
  // A hard link fails with EEXIST when the target name is taken, which keeps the no-replace rule.
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  // The content is in place under its final name; a leftover temporary name is only untidy.
  ::unlink(from.c_str());
  return {};
}

std::string errorText(const std::error_code& ec) { return ec.message(); }

}  // namespace tavu
