#pragma once
// Windows bitmaps, read and written here rather than through a general-purpose image library:
// the only library decoder for the format would pull a large, untrusted code base into the
// server for files that users upload. Pure byte work, no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imagepreview {

// What the headers promise, read before any pixel is decoded.
struct BmpInfo {
  int width = 0;
  int height = 0;  // always positive; `topDown` keeps the row order
  bool topDown = false;
  int bitsPerPixel = 0;  // 1, 4, 8, 16, 24 or 32
  uint32_t compression = 0;
  bool alpha = false;  // a non-zero alpha mask on 16 or 32 bits per pixel
};

// Decoded pixels: rows top to bottom, `channels` bytes per pixel (3: RGB, 4: RGBA).
struct BmpImage {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<uint8_t> pixels;
};

class BmpReader {
 public:
  // Files larger than this many pixels are refused before any pixel memory is allocated.
  explicit BmpReader(uint64_t maxPixels) : maxPixels_(maxPixels) {}

  // Reads the file and info headers; nullopt for anything that is not a bitmap this reader
  // decodes (bad magic, unknown header or compression, sizes out of range).
  std::optional<BmpInfo> readInfo(std::string_view file) const;

  // Decodes the whole file; nullopt when the headers are refused or the pixel data is short
  // or malformed (a truncated file gives no image rather than a partly grey one).
  std::optional<BmpImage> decode(std::string_view file) const;

 private:
  enum class Header { Core, Info };  // 12-byte OS/2 header, or a 40-byte-or-longer one

  struct Layout {
    BmpInfo info;
    Header header = Header::Info;
    uint32_t pixelOffset = 0;
    uint32_t paletteOffset = 0;
    uint32_t paletteEntries = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  };

  std::optional<Layout> layout(std::string_view file) const;

  uint64_t maxPixels_;
};

// A bitmap file of `width` x `height` pixels given top to bottom with `channels` bytes per
// pixel (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA): 24 bits per pixel, or 32 with an alpha mask
// when the pixels carry alpha.
std::string encodeBmp(const uint8_t* pixels, int width, int height, int channels);

}  // namespace imagepreview
