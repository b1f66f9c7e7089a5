/*
 * Carries frames over a stream socket as a 32-byte header followed by an optional payload. Sending
 * joins header and payload into one buffer and loops until all of it is written, with a descriptor
 * attached to the first bytes if one was given. Receiving reads the header, checks it, and only
 * then reads as many payload bytes as it announces. Both reads share one absolute deadline, so a
 * slow header leaves less time for the payload.
 */
#include "preview/helper_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace imagepreview::helper {

namespace {

constexpr uint32_t kMagic = 0x74687562;  // "thub"

// The frame as it travels: both ends are the same executable, so the layout is shared.
struct Wire {
  uint32_t magic;
  uint32_t type;
  uint64_t value;
  int32_t width;
  int32_t height;
  uint32_t encoding;
  uint32_t length;
};
// 4 + 4 + 8 + 4 * 4 = 32: the fields leave no padding, so every byte sent comes from a field.
static_assert(sizeof(Wire) == 32);

bool sendAll(int sock, const char* data, size_t size, int fd) {
  while (size > 0) {
    iovec iov{const_cast<char*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    fd = -1;  // sent with the first byte
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits until `sock` is readable; false at the deadline.
bool readable(int sock, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return true;
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms; rounding down would give 0 and report
    // the deadline early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    // The cap keeps the wait within poll's int; a longer one simply goes round the loop again.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the read reports the failure
  }
}

// Reads exactly `size` bytes; the first descriptor that comes along goes to `fd`.
bool receiveAll(int sock, char* data, size_t size,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                tavu::fs::UniqueFd* fd, bool* timedOut) {
  while (size > 0) {
    if (!readable(sock, deadline)) {
      if (timedOut) *timedOut = true;
      return false;
    }
    iovec iov{data, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length counts the header too: with a 16-byte header and 4-byte ints, 24 means (24 -
      // 16) / 4 = 2 descriptors.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got = -1;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        // Only one descriptor is ever meant; any other is closed at once.
        if (fd && !fd->valid()) {
          fd->reset(got);
        } else {
          ::close(got);
        }
      }
    }
    // Checked after the loop, so that the descriptors that did arrive already have an owner or are
    // closed.
    if (msg.msg_flags & MSG_CTRUNC) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool sendFrame(int sock, Frame frame, int fd, std::string_view payload) {
  if (payload.size() > kMaxPayload) return false;
  Wire w{
      kMagic,         static_cast<uint32_t>(frame.type),    frame.value, frame.width, frame.height,
      frame.encoding, static_cast<uint32_t>(payload.size())};
  std::string bytes(reinterpret_cast<const char*>(&w), sizeof w);
  bytes.append(payload);
  return sendAll(sock, bytes.data(), bytes.size(), fd);
}

std::optional<Received> receiveFrame(int sock,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     bool* timedOut) {
  if (timedOut) *timedOut = false;
  Received r;
  Wire w{};
  if (!receiveAll(sock, reinterpret_cast<char*>(&w), sizeof w, deadline, &r.fd, timedOut)) {
    return std::nullopt;
  }
  // The length is checked before the resize below, so a bad header cannot ask for more than
  // kMaxPayload bytes.
  if (w.magic != kMagic || w.type < 1 || w.type > 7 || w.length > kMaxPayload) return std::nullopt;
  r.frame = {static_cast<Type>(w.type), w.value, w.width, w.height, w.encoding, w.length};
  r.payload.resize(w.length);
  // No descriptor belongs to the payload: with nullptr here, one that arrives is closed.
  if (w.length > 0 && !receiveAll(sock, r.payload.data(), w.length, deadline, nullptr, timedOut)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace imagepreview::helper
