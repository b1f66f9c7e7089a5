/*
 * Decodes uncompressed, bit-field and run-length BMP data to 8-bit RGB or RGBA rows, top row
 * first, and encodes such rows back into BMP. On the reading side layout() does the header work:
 * it checks sizes, depth, compression, masks and palette and settles where the pixels start.
 * readInfo() and decode() both begin with it, so they accept the same headers, but decode() can
 * still refuse a file whose pixel data is too short. Code after layout() relies on its checks and
 * does not repeat them. encodeBmp() stands apart and writes 24-bit pixels, or 32-bit ones when
 * there is alpha.
 */
#include "preview/bmp.h"

#include <bit>
#include <cstring>

namespace imagepreview {

namespace {

constexpr size_t kFileHeader = 14;
constexpr uint32_t kCoreHeader = 12;
constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kOs2v2Header = 64;
constexpr uint32_t kV4Header = 108;
constexpr uint32_t kV5Header = 124;
// Sides above this are refused whatever the pixel budget: no real bitmap has them, and they
// keep every size computed below far from overflow.
constexpr int64_t kMaxSide = 1 << 20;

// The fixed underlying type lets the raw header field be compared with these values directly; a
// number not listed here ends in the default branch of layout() and is refused.
enum Compression : uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

// Checks no bounds: the caller must know that at + 1 lies inside d. The casts to uint8_t keep a
// byte of 0x80 or more from being sign-extended into the high half.
uint16_t le16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) |
                               (static_cast<uint8_t>(d[at + 1]) << 8));
}

uint32_t le32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(le16(d, at)) | (static_cast<uint32_t>(le16(d, at + 2)) << 16);
}

// One colour channel described by a bit mask, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;  // the largest value the mask holds, 0 for an empty mask

  // Mask 0x03e0 gives shift 5 and max 31; mask 0x05 has a gap, 5 & 6 is not 0, so it is refused.
  // An empty mask returns before the shift, because its 32 trailing zeros would make the shift
  // undefined.
  static std::optional<Channel> of(uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    uint32_t v = mask >> c.shift;
    if ((v & (v + 1)) != 0) return std::nullopt;  // not one run of bits
    c.max = v;
    return c;
  }

  // Scales with rounding to the nearest: 16 in a 5-bit channel gives (16 * 255 + 15) / 31 = 132,
  // and 31 gives 255. The product is taken in 64 bits because a mask may be up to 32 bits wide.
  uint8_t value(uint32_t pixel, uint8_t ifEmpty) const {
    if (max == 0) return ifEmpty;
    uint64_t v = (pixel & mask) >> shift;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

void putLe16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void putLe32(std::string& out, uint32_t v) {
  putLe16(out, static_cast<uint16_t>(v & 0xffff));
  putLe16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::optional<BmpReader::Layout> BmpReader::layout(std::string_view file) const {
  // 18 bytes cover the file header and the size field of the header after it, so the two reads
  // below stay inside the file and the subtraction that follows cannot wrap.
  if (file.size() < kFileHeader + 4 || file[0] != 'B' || file[1] != 'M') return std::nullopt;
  Layout l;
  l.pixelOffset = le32(file, 10);
  const uint32_t dib = le32(file, kFileHeader);
  if (dib > file.size() - kFileHeader) return std::nullopt;
  const size_t h = kFileHeader;
  int64_t width = 0, height = 0;
  uint32_t colorsUsed = 0;
  size_t afterHeader = kFileHeader + dib;
  // The second header's own size tells which fields it has. All of it is already known to be in
  // the file, so each branch may read up to that size unchecked.
  if (dib == kCoreHeader) {
    l.header = Header::Core;
    width = le16(file, h + 4);
    height = le16(file, h + 6);
    l.info.bitsPerPixel = le16(file, h + 10);
    l.info.compression = kRgb;
  } else if (dib == kInfoHeader || dib == 52 || dib == 56 || dib == kOs2v2Header ||
             dib == kV4Header || dib == kV5Header) {
    // Both sides are signed here, unlike the 16-bit ones above. They are held in 64 bits so that
    // negating the lowest 32-bit height does not overflow.
    width = static_cast<int32_t>(le32(file, h + 4));
    height = static_cast<int32_t>(le32(file, h + 8));
    l.info.bitsPerPixel = le16(file, h + 14);
    l.info.compression = le32(file, h + 16);
    colorsUsed = le32(file, h + 32);
    // The long OS/2 header numbers its compressions differently; only plain pixels are taken.
    if (dib == kOs2v2Header && l.info.compression != kRgb) return std::nullopt;
    if (dib >= 52) {
      for (int i = 0; i < 3; ++i) l.masks[i] = le32(file, h + 40 + 4 * i);
    }
    if (dib >= 56) l.masks[3] = le32(file, h + 52);
    // The 40-byte header has no room for masks, so they follow it: 12 or 16 bytes that need their
    // own length check and push the palette back by as much.
    if (dib == kInfoHeader &&
        (l.info.compression == kBitfields || l.info.compression == kAlphaBitfields)) {
      const int n = l.info.compression == kBitfields ? 3 : 4;
      if (file.size() < afterHeader + 4 * n) return std::nullopt;
      for (int i = 0; i < n; ++i) l.masks[i] = le32(file, afterHeader + 4 * i);
      afterHeader += 4 * n;
    }
  } else {
    return std::nullopt;
  }

  if (height < 0) {
    height = -height;
    l.info.topDown = true;
  }
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > maxPixels_) {
    return std::nullopt;
  }
  l.info.width = static_cast<int>(width);
  l.info.height = static_cast<int>(height);

  const int bpp = l.info.bitsPerPixel;
  switch (l.info.compression) {
    case kRgb:
      if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
        return std::nullopt;
      }
      if (l.header == Header::Core && (bpp == 16 || bpp == 32)) return std::nullopt;
      // Without bit fields the layout is fixed, and any alpha byte is padding.
      if (bpp == 16) {
        l.masks[0] = 0x7c00, l.masks[1] = 0x03e0, l.masks[2] = 0x001f, l.masks[3] = 0;
      } else if (bpp == 32) {
        l.masks[0] = 0xff0000, l.masks[1] = 0xff00, l.masks[2] = 0xff, l.masks[3] = 0;
      }
      break;
    case kRle8:
      // Run-length rows are stored from the bottom up, and decode() counts them that way, so a
      // top-down file is refused.
      if (bpp != 8 || l.info.topDown) return std::nullopt;
      break;
    case kRle4:
      if (bpp != 4 || l.info.topDown) return std::nullopt;
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (bpp != 16 && bpp != 32) return std::nullopt;
      if (l.info.compression == kBitfields && dib == kInfoHeader) l.masks[3] = 0;
      break;
    default:
      return std::nullopt;
  }
  // decode() builds its channels from these same masks and dereferences them without a test, so a
  // mask that Channel::of() refuses must be caught here.
  if (bpp == 16 || bpp == 32) {
    for (uint32_t m : l.masks) {
      if (!Channel::of(m)) return std::nullopt;
      if (bpp == 16 && m > 0xffff) return std::nullopt;
    }
    l.info.alpha = l.masks[3] != 0;
  }

  if (bpp <= 8) {
    const uint32_t full = 1u << bpp;
    // Zero means a full palette, and a larger count is cut to it: at 4 bits both 0 and 300 become
    // 16.
    l.paletteEntries = colorsUsed == 0 || colorsUsed > full ? full : colorsUsed;
    l.paletteOffset = static_cast<uint32_t>(afterHeader);
    const size_t entry = l.header == Header::Core ? 3 : 4;
    // The palette lies between the headers and the pixels; one cut short by them keeps what
    // is there.
    const size_t end = std::min<size_t>(file.size(), l.pixelOffset);
    // With the headers ending at 54 and pixels starting at 70, (70 - 54) / 4 leaves 4 entries even
    // when the header promises 16.
    const size_t fits = end > afterHeader ? (end - afterHeader) / entry : 0;
    if (fits < l.paletteEntries) l.paletteEntries = static_cast<uint32_t>(fits);
    if (l.paletteEntries == 0) return std::nullopt;
  }
  if (l.pixelOffset >= file.size()) return std::nullopt;
  return l;
}

std::optional<BmpInfo> BmpReader::readInfo(std::string_view file) const {
  auto l = layout(file);
  if (!l) return std::nullopt;
  return l->info;
}

std::optional<BmpImage> BmpReader::decode(std::string_view file) const {
  auto l = layout(file);
  if (!l) return std::nullopt;
  const BmpInfo& info = l->info;
  const uint64_t w = static_cast<uint64_t>(info.width);
  const uint64_t h = static_cast<uint64_t>(info.height);
  const int bpp = info.bitsPerPixel;

  BmpImage img;
  img.width = info.width;
  img.height = info.height;
  img.channels = info.alpha ? 4 : 3;
  const size_t ch = static_cast<size_t>(img.channels);

  struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
  };
  std::vector<Rgb> palette;
  if (bpp <= 8) {
    const size_t entry = l->header == Header::Core ? 3 : 4;
    palette.resize(l->paletteEntries);
    for (size_t i = 0; i < palette.size(); ++i) {
      size_t at = l->paletteOffset + i * entry;
      // Entries are stored blue, green, red; a fourth byte, where there is one, is skipped.
      palette[i] = {static_cast<uint8_t>(file[at + 2]), static_cast<uint8_t>(file[at + 1]),
                    static_cast<uint8_t>(file[at])};
    }
  }
  // A palette may hold fewer colours than the pixel bits can number, so an index past its end
  // gives black instead of reading outside it.
  auto fromPalette = [&palette](uint32_t index) {
    return index < palette.size() ? palette[index] : Rgb{};
  };

  const std::string_view data = file.substr(l->pixelOffset);
  img.pixels.assign(w * h * ch, 0);

  if (info.compression == kRle8 || info.compression == kRle4) {
    // Run-length data addresses pixels by index; what it skips stays at index 0.
    std::vector<uint8_t> index(w * h, 0);
    const bool four = info.compression == kRle4;
    uint64_t x = 0, y = 0;  // y counts rows from the bottom
    size_t at = 0;
    bool ended = false;
    // x moves on even when nothing is stored, so a run that is too long is cut at the right edge
    // and does not wrap into the next row.
    auto put = [&](uint8_t v) {
      if (x < w && y < h) index[(h - 1 - y) * w + x] = v;
      ++x;
    };
    // An end-of-bitmap code may be missing once the last row has been ended, since y then equals
    // h. Data that runs out earlier refuses the whole image.
    while (!ended && y < h) {
      if (at + 2 > data.size()) return std::nullopt;
      const uint8_t count = static_cast<uint8_t>(data[at]);
      const uint8_t value = static_cast<uint8_t>(data[at + 1]);
      at += 2;
      if (count > 0) {
        for (unsigned i = 0; i < count; ++i) {
          // The high half comes first: a count of 5 with value 0x12 gives 1, 2, 1, 2, 1.
          put(four ? static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0f) : value);
        }
        continue;
      }
      switch (value) {
        case 0:  // end of line
          x = 0;
          ++y;
          break;
        case 1:  // end of bitmap
          ended = true;
          break;
        case 2:  // move right and up
          if (at + 2 > data.size()) return std::nullopt;
          x += static_cast<uint8_t>(data[at]);
          y += static_cast<uint8_t>(data[at + 1]);
          at += 2;
          break;
        default: {  // `value` pixels given one by one, padded to an even byte count
          // Five 4-bit pixels take 3 bytes, and the odd count adds one byte of padding, so the
          // position moves by 4.
          const size_t bytes = four ? (value + 1u) / 2 : value;
          if (at + bytes > data.size()) return std::nullopt;
          for (unsigned i = 0; i < value; ++i) {
            const uint8_t b = static_cast<uint8_t>(data[at + (four ? i / 2 : i)]);
            put(four ? static_cast<uint8_t>(i % 2 == 0 ? b >> 4 : b & 0x0f) : b);
          }
          at += bytes + (bytes & 1);
          break;
        }
      }
    }
    // Run-length images have 4 or 8 bits per pixel and never get alpha from layout(), so a pixel
    // has three bytes here.
    for (uint64_t i = 0; i < w * h; ++i) {
      Rgb c = fromPalette(index[i]);
      img.pixels[i * ch] = c.r;
      img.pixels[i * ch + 1] = c.g;
      img.pixels[i * ch + 2] = c.b;
    }
    return img;
  }

  // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4 =
  // 16 bytes. The length check below covers every row read in the loop.
  const uint64_t stride = (w * static_cast<uint64_t>(bpp) + 31) / 32 * 4;
  if (stride * h > data.size()) return std::nullopt;
  std::optional<Channel> channels[4];
  if (bpp == 16 || bpp == 32) {
    for (int i = 0; i < 4; ++i) channels[i] = Channel::of(l->masks[i]);
  }
  for (uint64_t r = 0; r < h; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(data.data()) + r * stride;
    // The output is top row first either way, so rows of a bottom-up file are placed from the end.
    uint8_t* out = img.pixels.data() + (info.topDown ? r : h - 1 - r) * w * ch;
    for (uint64_t x = 0; x < w; ++x, out += ch) {
      Rgb c;
      uint8_t a = 255;
      switch (bpp) {
        case 1:
          // The leftmost pixel sits in the highest bit.
          c = fromPalette((row[x / 8] >> (7 - x % 8)) & 1);
          break;
        case 4:
          c = fromPalette((row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0f);
          break;
        case 8:
          c = fromPalette(row[x]);
          break;
        case 24:
          c = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
          break;
        default: {
          uint32_t px = 0;
          if (bpp == 16) {
            px = static_cast<uint32_t>(row[2 * x] | (row[2 * x + 1] << 8));
          } else {
            // Each byte is widened to unsigned before its shift; as a plain int, the top byte
            // could reach the sign bit.
            px = static_cast<uint32_t>(row[4 * x]) | (static_cast<uint32_t>(row[4 * x + 1]) << 8) |
                 (static_cast<uint32_t>(row[4 * x + 2]) << 16) |
                 (static_cast<uint32_t>(row[4 * x + 3]) << 24);
          }
          c = {channels[0]->value(px, 0), channels[1]->value(px, 0), channels[2]->value(px, 0)};
          // An empty alpha mask reads as opaque, though the value is stored only when the image
          // has four channels.
          a = channels[3]->value(px, 255);
          break;
        }
      }
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
      if (ch == 4) out[3] = a;
    }
  }
  return img;
}

// Takes rows top first with no padding between them, so pixels must hold width * height * channels
// bytes. One channel is grey, two are grey and alpha, three RGB, four RGBA; grey is repeated into
// all three colours.
std::string encodeBmp(const uint8_t* pixels, int width, int height, int channels) {
  const bool alpha = channels == 2 || channels == 4;
  const bool grey = channels <= 2;
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(height);
  const uint32_t bytesPerPixel = alpha ? 4 : 3;
  const uint32_t stride = (w * bytesPerPixel + 3) / 4 * 4;
  // Alpha needs the longer header because its mask has no place in the 40-byte one. The pixels
  // start at 14 + 108 = 122 with alpha and at 54 without.
  const uint32_t header = alpha ? kV4Header : kInfoHeader;
  const uint32_t offset = static_cast<uint32_t>(kFileHeader) + header;
  const uint32_t imageSize = stride * h;

  std::string out;
  out.reserve(offset + imageSize);
  out += "BM";
  putLe32(out, offset + imageSize);
  putLe32(out, 0);
  putLe32(out, offset);
  putLe32(out, header);
  putLe32(out, w);
  putLe32(out, h);  // positive: rows bottom to top, as every reader expects
  putLe16(out, 1);
  putLe16(out, static_cast<uint16_t>(bytesPerPixel * 8));
  // Plain 32-bit pixels would lose their alpha on reading, as layout() treats the fourth byte as
  // padding there; bit fields name it.
  putLe32(out, alpha ? kBitfields : kRgb);
  putLe32(out, imageSize);
  putLe32(out, 2835);  // 72 dots per inch
  putLe32(out, 2835);
  putLe32(out, 0);
  putLe32(out, 0);
  if (alpha) {
    // Masks in the order red, green, blue, alpha. They match the bytes written below, since blue
    // goes first and so is the lowest byte of the little-endian pixel.
    putLe32(out, 0x00ff0000);
    putLe32(out, 0x0000ff00);
    putLe32(out, 0x000000ff);
    putLe32(out, 0xff000000);
    putLe32(out, 0x73524742);   // "sRGB" colour space
    out.append(36 + 12, '\0');  // end points and gamma, unused for sRGB
  }
  const size_t ch = static_cast<size_t>(channels);
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* row = pixels + static_cast<size_t>(h - 1 - r) * w * ch;
    size_t start = out.size();
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = row + x * ch;
      uint8_t red = p[0], green = grey ? p[0] : p[1], blue = grey ? p[0] : p[2];
      out += static_cast<char>(blue);
      out += static_cast<char>(green);
      out += static_cast<char>(red);
      // Alpha is the last channel, index 1 for grey and 3 for RGBA.
      if (alpha) out += static_cast<char>(p[ch - 1]);
    }
    // Fills the row up to the stride: 5 pixels without alpha take 15 bytes and get one zero. Rows
    // with alpha are already a multiple of four.
    out.append(stride - (out.size() - start), '\0');
  }
  return out;
}

}  // namespace imagepreview
