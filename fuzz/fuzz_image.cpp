// The thumbnail helper's entry: any file content handed to serveOne as the server hands it
// (an open descriptor in a Make frame, the memory grant in a Go frame), with the decoders,
// pixel budget and memory cap the helper applies (initImaging's settings). The helper's
// answers must be well-formed frames: a cost, then a thumbnail of the asked size or a
// failure; never a crash or a leak.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fs/unique_fd.h"
#include "fuzz_support.h"
#include "preview/bmp.h"
#include "preview/helper_protocol.h"
#include "preview/thumbnail.h"
#include "preview/thumbnail_helper.h"

namespace {

using imagepreview::Encoding;
namespace helper = imagepreview::helper;

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = fuzzsupport::setup().root + "/picture";
  static const bool ready = [] {
    imagepreview::prepareImaging();
    return imagepreview::initImaging();
  }();
  if (!ready) std::abort();
  static constexpr Encoding kEncodings[] = {Encoding::Bmp, Encoding::Png, Encoding::Jpeg,
                                            Encoding::Gif, Encoding::Tiff};
  static constexpr int kSides[] = {1, 7, 32, 128};
  const Encoding encoding = kEncodings[data[0] % 5];
  const int width = kSides[(data[0] / 5) % 4];
  const int height = kSides[(data[0] / 20) % 4];
  if (!writeFile(path, data + 1, size - 1)) std::abort();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  tavu::fs::UniqueFd server(pair[0]), side(pair[1]);
  const int buffer = 4 << 20;  // room for every answer: the server reads after serveOne
  ::setsockopt(side.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  tavu::fs::UniqueFd picture(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!picture) std::abort();
  // The server's two frames, queued ahead: the Go is read only after a Cost.
  if (!helper::sendFrame(server.get(),
                         {.type = helper::Type::Make,
                          .width = width,
                          .height = height,
                          .encoding = static_cast<uint32_t>(encoding)},
                         picture.get()) ||
      !helper::sendFrame(server.get(), {.type = helper::Type::Go, .value = 1u << 30})) {
    std::abort();
  }
  picture.reset();
  if (!helper::serveOne(side.get(), helper::Options{}, false)) std::abort();
  side.reset();

  auto first = helper::receiveFrame(server.get());
  if (!first) std::abort();
  if (first->frame.type == helper::Type::Failed) return 0;
  if (first->frame.type != helper::Type::Cost || first->frame.value == 0) std::abort();
  auto answer = helper::receiveFrame(server.get());
  if (!answer) std::abort();
  if (answer->frame.type == helper::Type::Failed) return 0;
  if (answer->frame.type != helper::Type::Done) std::abort();
  if (encoding == Encoding::Bmp) {
    imagepreview::BmpReader reader(1 << 20);
    auto img = reader.decode(answer->payload);
    if (!img || img->width != width || img->height != height) std::abort();
  }
  return 0;
}
