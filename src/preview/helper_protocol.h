#pragma once
// What the server and a thumbnail helper say to each other over their socket: fixed-size
// frames, the picture travelling as an open descriptor beside the first one, the finished
// thumbnail as the bytes after the last one. Once, when the helper is walled in:
//   helper: Ready
// then one picture at a time:
//   server: Make (descriptor, width, height, encoding)
//   helper: Cost (bytes the decoding will hold) or Failed
//   server: Go (the bytes granted) or Skip
//   helper: Done (thumbnail bytes follow) or Failed
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/unique_fd.h"

namespace imagepreview::helper {

// The helper's end of the socket, as it finds it at start.
inline constexpr int kSocketFd = 3;

// A thumbnail larger than this is no thumbnail (64 x 64 pixels take a few kilobytes).
inline constexpr uint32_t kMaxPayload = 16u << 20;

enum class Type : uint32_t {
  Make = 1,
  Cost = 2,
  Go = 3,
  Skip = 4,
  Done = 5,
  Failed = 6,
  Ready = 7
};

struct Frame {
  Type type = Type::Failed;
  uint64_t value = 0;     // Cost, Go: bytes
  int32_t width = 0;      // Make
  int32_t height = 0;     // Make
  uint32_t encoding = 0;  // Make: an imagepreview::Encoding
  uint32_t length = 0;    // Done: payload bytes that follow
};

struct Received {
  Frame frame;
  tavu::fs::UniqueFd fd;  // the descriptor that came with the frame, if any
  std::string payload;
};

// Sends one frame, with `fd` beside it when it is not -1 and `payload` after it (its size
// goes into the frame's length). False when the peer is gone.
bool sendFrame(int sock, Frame frame, int fd = -1, std::string_view payload = {});

// Receives one frame; nullopt when the peer closed, broke the protocol or (with a deadline)
// did not answer in time. `timedOut` tells the last from the others.
std::optional<Received> receiveFrame(
    int sock, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    bool* timedOut = nullptr);

}  // namespace imagepreview::helper
