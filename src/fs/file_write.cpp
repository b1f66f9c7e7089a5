#include "fs/file_write.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavu::fs {

namespace {

// Both parts, however many writes that takes.
int writeBoth(int fd, std::string_view first, std::string_view second) {
  while (!first.empty()) {
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = ::writev(fd, iov, second.empty() ? 1 : 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    size_t took = static_cast<size_t>(n);
    size_t fromFirst = std::min(took, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(took - fromFirst);
  }
  return writeFileData(fd, second);
}

}  // namespace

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

void PieceWriter::start(int fd) {
  fd_ = fd;
  heldSize_ = 0;
}

int PieceWriter::write(std::string_view data) {
  if (heldSize_ > 0) {
    const size_t take = std::min(data.size(), kFileWritePiece - heldSize_);
    if (heldSize_ + take < kFileWritePiece) {
      std::memcpy(held_.get() + heldSize_, data.data(), take);
      heldSize_ += take;
      return 0;
    }
    // The held start of the piece and the rest from the span itself, in one write.
    const size_t held = std::exchange(heldSize_, 0);
    if (int err = writeBoth(fd_, std::string_view(held_.get(), held), data.substr(0, take)))
      return err;
    data.remove_prefix(take);
  }
  const size_t whole = data.size() - data.size() % kFileWritePiece;
  if (int err = writeFileData(fd_, data.substr(0, whole))) return err;
  data.remove_prefix(whole);
  if (!data.empty()) {
    if (!held_) held_.reset(new char[kFileWritePiece]);
    std::memcpy(held_.get(), data.data(), data.size());
    heldSize_ = data.size();
  }
  return 0;
}

int PieceWriter::finish() {
  const size_t held = std::exchange(heldSize_, 0);
  return writeFileData(fd_, std::string_view(held_.get(), held));
}

}  // namespace tavu::fs
