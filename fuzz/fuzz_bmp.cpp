// The bitmap reader takes files from users: whatever the bytes, it must stay inside them,
// allocate no more than its pixel budget allows, and agree with its own header check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "preview/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  imagepreview::BmpReader reader(1 << 20);
  auto info = reader.readInfo(file);
  auto img = reader.decode(file);
  if (img && !info) std::abort();
  if (img) {
    if (img->width != info->width || img->height != info->height) std::abort();
    const size_t expected = static_cast<size_t>(img->width) * img->height * img->channels;
    if (img->pixels.size() != expected) std::abort();
    // What was decoded writes and reads back unchanged.
    std::string again =
        imagepreview::encodeBmp(img->pixels.data(), img->width, img->height, img->channels);
    auto round = reader.decode(again);
    if (!round || round->pixels != img->pixels) std::abort();
  }
  return 0;
}
