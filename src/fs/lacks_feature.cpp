/*
 * Tells an errno that means "not implemented here" from an ordinary failure; EIO counts as the
 * former only when a statfs call reports FUSE.
 */
#include "fs/lacks_feature.h"

#include <sys/statfs.h>

#include <cerrno>

namespace tavu::fs {

namespace {

constexpr long kFuseMagic = 0x65735546;

bool saysNotDone(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

bool lacksFeature(int fd, int err) {
  if (saysNotDone(err)) return true;
  if (err != EIO) return false;
  struct statfs st {};
  // When fstatfs itself fails the answer is false, so the EIO stays an ordinary failure.
  return ::fstatfs(fd, &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

bool lacksFeatureAt(const std::string& path, int err) {
  if (saysNotDone(err)) return true;
  if (err != EIO) return false;
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

}  // namespace tavu::fs
