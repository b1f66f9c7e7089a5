// Telling "the file system does not do this" from "this failed": the answers every file
// system gives for a missing feature count, EIO only from a FUSE mount (where servers use it
// for what they do not implement); a local disk's EIO is a failure.
#include "fs/lacks_feature.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tavu_process.h"

namespace {

TEST(LacksFeature, OnlyAFuseMountMeansNoFeatureByEio) {
  tavutest::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct statfs st {};
  ASSERT_EQ(::fstatfs(fd, &st), 0);
  if (st.f_type == 0x65735546) {
    ::close(fd);
    GTEST_SKIP() << "the temporary folder is on a FUSE mount here";
  }
  struct Case {
    int err;
    bool lacks;
  };
  for (const Case& c :
       {Case{ENOTSUP, true}, Case{EOPNOTSUPP, true}, Case{ENOSYS, true}, Case{EIO, false},
        Case{EPERM, false}, Case{ENOENT, false}, Case{ENOSPC, false}, Case{0, false}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(tavu::fs::lacksFeature(fd, c.err), c.lacks);
    EXPECT_EQ(tavu::fs::lacksFeatureAt(dir.path(), c.err), c.lacks);
  }
  ::close(fd);
  // A descriptor that is not open tells nothing about a file system.
  EXPECT_FALSE(tavu::fs::lacksFeature(-1, EIO));
}

}  // namespace
