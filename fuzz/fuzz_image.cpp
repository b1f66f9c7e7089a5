// The preview's image entry: any file content through makeThumbnail, with the decoders,
// pixel budget and memory cap the server applies (initImaging's settings). A thumbnail that
// comes back has the asked size; the rest is "no thumbnail", never a crash or a leak.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "preview/bmp.h"
#include "preview/thumbnail.h"

namespace {

using imagepreview::Encoding;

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
  if (!imagepreview::initImaging()) std::abort();
  static constexpr Encoding kEncodings[] = {Encoding::Bmp, Encoding::Png, Encoding::Jpeg,
                                            Encoding::Gif, Encoding::Tiff};
  static constexpr int kSides[] = {1, 7, 32, 128};
  const Encoding encoding = kEncodings[data[0] % 5];
  const int width = kSides[(data[0] / 5) % 4];
  const int height = kSides[(data[0] / 20) % 4];
  if (!writeFile(path, data + 1, size - 1)) std::abort();
  auto thumb = imagepreview::makeThumbnail(path, encoding, width, height);
  if (thumb && encoding == Encoding::Bmp) {
    imagepreview::BmpReader reader(1 << 20);
    auto img = reader.decode(*thumb);
    if (!img || img->width != width || img->height != height) std::abort();
  }
  return 0;
}
