/*
 * Repeats write until the view is empty, since one call may take fewer bytes than asked.
 */
#include "fs/file_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavu::fs {

int writeFileData(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kFileWritePiece));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace tavu::fs
