#pragma once
// A small file system of its own for the tests that fill a disk: a tmpfs of a given size, or,
// where tmpfs cannot be mounted, an ext4 image on a loop device. Both need the right to mount
// (root in CI); without it the test is skipped with the reason.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavu_process.h"

namespace tavutest {

class SmallDisk {
 public:
  explicit SmallDisk(uint64_t bytes) {
    mountPoint_ = base_.mkdir("mnt");
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tavu-test", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
      mounted_ = true;
      return;
    }
    reason_ = "tmpfs: " + std::string(std::strerror(errno));
    // An ext4 image on a loop device, with no blocks reserved for root.
    std::string image = base_.file("disk.img");
    std::string kib = std::to_string((bytes + 1023) / 1024);
    std::string make = "truncate -s " + kib + "K '" + image + "' && mkfs.ext4 -q -F -m 0 '" +
                       image + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
                       mountPoint_ + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) == 0) {
      mounted_ = true;
      loop_ = true;
      reason_.clear();
      // lost+found is the file system's own; the tests want an empty directory.
      ::rmdir((mountPoint_ + "/lost+found").c_str());
      return;
    }
    reason_ += "; loop-mounted ext4 image: mount failed";
  }

  ~SmallDisk() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why no small file system could be made.
  const std::string& reason() const { return reason_; }
  bool loop() const { return loop_; }
  const std::string& path() const { return mountPoint_; }
  std::string file(const std::string& rel) const { return mountPoint_ + "/" + rel; }

  uint64_t freeBytes() const {
    struct statvfs v {};
    if (::statvfs(mountPoint_.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  }

 private:
  TempDir base_;
  std::string mountPoint_;
  std::string reason_;
  bool mounted_ = false;
  bool loop_ = false;
};

}  // namespace tavutest
