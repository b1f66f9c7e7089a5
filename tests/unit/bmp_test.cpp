// The bitmap reader and writer: the pixel layouts writers produce, the refusals, and the
// writer read back.
#include "preview/bmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using imagepreview::BmpImage;
using imagepreview::BmpReader;
using namespace std::string_literals;

namespace {

// Low byte first whatever the host's own order: 0x7c00 becomes 00 7c.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// The low half goes first, so the mask 0x00ff0000 comes out as 00 00 ff 00.
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(static_cast<uint16_t>(v >> 16)); }
// Takes ints so that values above 127 fit in the braces without a cast, and appends them singly,
// so zero bytes stay in the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Input for build(). The defaults describe a 2 by 2 picture of 24 bits, so a case names only what
// differs, in the order of these fields. Nothing checks them against each other: pixels must
// already contain the row padding, and palette entries must have the size that goes with the
// header.
struct Bitmap {
  uint32_t header = 40;
  int32_t width = 2, height = 2;
  uint16_t bpp = 24;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  std::vector<uint32_t> masks;  // in the header (V4) or after a 40-byte one
  std::string palette;
  std::string pixels;
};

// Lays out 14 bytes of file header, the info header, masks, palette and pixels. Lengths and the
// pixel offset are computed from the parts, so a changed field does not also make those wrong.
std::string build(const Bitmap& s) {
  std::string info;
  // This short header has 16-bit sizes and no room for compression, colorsUsed or masks, so those
  // fields are dropped here.
  if (s.header == 12) {
    info = le32(12) + le16(static_cast<uint16_t>(s.width)) + le16(static_cast<uint16_t>(s.height)) +
           le16(1) + le16(s.bpp);
  } else {
    // The casts keep the bits of a negative height: -2, which means rows stored top down, is
    // written as 0xfffffffe.
    info = le32(s.header) + le32(static_cast<uint32_t>(s.width)) +
           le32(static_cast<uint32_t>(s.height)) + le16(1) + le16(s.bpp) + le32(s.compression) +
           le32(static_cast<uint32_t>(s.pixels.size())) + le32(2835) + le32(2835) +
           le32(s.colorsUsed) + le32(0);
    if (s.header == 108) {
      for (size_t i = 0; i < 4; ++i) info += le32(i < s.masks.size() ? s.masks[i] : 0);
      // With 40 bytes of fields and 16 of masks, info is 56 bytes long here, and 52 zeros bring it
      // to the declared 108.
      info.append(108 - info.size(), '\0');
    } else {
      // These masks lie behind the 40 declared bytes but still count in info.size(), so three of
      // them move the pixel offset from 54 to 66.
      for (uint32_t m : s.masks) info += le32(m);
    }
  }
  const uint32_t offset = static_cast<uint32_t>(14 + info.size() + s.palette.size());
  return "BM" + le32(offset + static_cast<uint32_t>(s.pixels.size())) + le32(0) + le32(offset) +
         info + s.palette + s.pixels;
}

// One pixel as the file stores it, blue first; the vectors below hold the decoded order, red
// first.
const std::string kRed = bytes({0, 0, 255}), kGreen = bytes({0, 255, 0}),
                  kBlue = bytes({255, 0, 0}), kWhite = bytes({255, 255, 255});
const std::vector<uint8_t> R = {255, 0, 0}, G = {0, 255, 0}, B = {0, 0, 255}, W = {255, 255, 255},
                           K = {0, 0, 0};

std::vector<uint8_t> rgb(std::initializer_list<std::vector<uint8_t>> px) {
  std::vector<uint8_t> out;
  for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Bmp, DecodesTheLayoutsWritersProduce) {
  // Palettes in file order (blue, green, red, reserved).
  const std::string twoColours = kRed + '\0' + kWhite + '\0';
  // The fourth byte of each entry is the reserved one. Indexes 0 to 3 therefore mean red, green,
  // blue and white in the cases below.
  const std::string fourColours = kRed + '\0' + kGreen + '\0' + kBlue + '\0' + kWhite + '\0';
  struct Case {
    std::string name;
    Bitmap bitmap;
    int channels;
    std::vector<uint8_t> pixels;  // top row first
  };
  // In the 4-bit delta case, 2, 0x12 puts green and blue at the start of the bottom row. Then 0,
  // 2, 1, 1 moves one right and one up, to column 3 of the top row, where 1, 0x33 sets one white
  // pixel. The skipped pixels keep index 0, which is red. In the alpha case, 0x80 in the top byte
  // is selected by mask 0xff000000 and becomes 128, and the picture gets a fourth channel.
  const std::vector<Case> cases = {
      {"24 bits, rows bottom up, padded",
       {.pixels = kRed + kGreen + "\0\0"s + kBlue + kWhite + "\0\0"s},
       3,
       rgb({B, W, R, G})},
      {"24 bits, rows top down",
       {.height = -2, .pixels = kRed + kGreen + "\0\0"s + kBlue + kWhite + "\0\0"s},
       3,
       rgb({R, G, B, W})},
      {"OS/2 header with a 3-byte palette",
       {.header = 12,
        .width = 3,
        .height = 1,
        .bpp = 1,
        .palette = kRed + kWhite,
        .pixels = bytes({0b01000000, 0, 0, 0})},
       3,
       rgb({R, W, R})},
      {"1 bit, width not a multiple of 8",
       {.width = 3,
        .height = 1,
        .bpp = 1,
        .palette = twoColours,
        .pixels = bytes({0b10100000, 0, 0, 0})},
       3,
       rgb({W, R, W})},
      {"4 bits, palette shorter than 16",
       {.width = 3,
        .height = 1,
        .bpp = 4,
        .colorsUsed = 4,
        .palette = fourColours,
        .pixels = bytes({0x12, 0x30, 0, 0})},
       3,
       rgb({G, B, W})},
      {"8 bits, index past the palette is black",
       {.width = 2,
        .height = 1,
        .bpp = 8,
        .colorsUsed = 2,
        .palette = twoColours,
        .pixels = bytes({1, 9, 0, 0})},
       3,
       rgb({W, K})},
      {"8 bits run-length: a run, an end of line, literal pixels, the end",
       {.width = 3,
        .height = 2,
        .bpp = 8,
        .compression = 1,
        .colorsUsed = 4,
        .palette = fourColours,
        .pixels = bytes({3, 1, 0, 0, 0, 3, 2, 3, 0, 0, 0, 0, 1})},
       3,
       rgb({B, W, R, G, G, G})},
      {"4 bits run-length with a delta",
       {.width = 4,
        .height = 2,
        .bpp = 4,
        .compression = 2,
        .colorsUsed = 4,
        .palette = fourColours,
        .pixels = bytes({2, 0x12, 0, 2, 1, 1, 1, 0x33, 0, 1})},
       3,
       rgb({R, R, R, W, G, B, R, R})},
      {"16 bits, 5-5-5 by default",
       {.width = 2, .height = 1, .bpp = 16, .pixels = le16(0x7c00) + le16(0x001f)},
       3,
       rgb({R, B})},
      {"16 bits, 5-6-5 bit fields after the header",
       {.width = 2,
        .height = 1,
        .bpp = 16,
        .compression = 3,
        .masks = {0xf800, 0x07e0, 0x001f},
        .pixels = le16(0x07e0) + le16(0xffff)},
       3,
       rgb({G, W})},
      {"32 bits without bit fields: the fourth byte is padding",
       {.width = 1, .height = 1, .bpp = 32, .pixels = kGreen + '\x00'},
       3,
       rgb({G})},
      {"32 bits with an alpha mask",
       {.header = 108,
        .width = 2,
        .height = 1,
        .bpp = 32,
        .compression = 3,
        .masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
        .pixels = kRed + '\x80' + kBlue + '\xff'},
       4,
       {255, 0, 0, 128, 0, 0, 255, 255}},
  };
  // The largest picture above has 8 pixels, so this limit plays no part in the test.
  BmpReader reader(1000);
  for (const Case& c : cases) {
    auto img = reader.decode(build(c.bitmap));
    // Must stop the test on failure, because the next lines dereference img.
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->channels, c.channels) << c.name;
    EXPECT_EQ(img->pixels, c.pixels) << c.name;
  }
}

TEST(Bmp, RefusesWhatItCannotDecodeSafely) {
  const Bitmap good{.pixels = kRed + kGreen + "\0\0"s + kBlue + kWhite + "\0\0"s};
  // Works on a copy of good and builds after the change, so sizes and offset match the changed
  // parts and cases stay independent.
  auto with = [&](auto change) {
    Bitmap s = good;
    change(s);
    return build(s);
  };
  struct Case {
    std::string name, file;
  };
  const std::string ok = build(good);
  // ok has 14 + 40 + 16 = 70 bytes: cuts at 20 and 40 end inside the headers, and dropping the
  // last byte shortens the pixels. A size of 100 by 11 makes 1100 pixels, above the 1000 given to
  // the reader.
  const std::vector<Case> cases = {
      {"not a bitmap", "BX" + ok.substr(2)},
      {"too short", ok.substr(0, 20)},
      {"header cut short", ok.substr(0, 40)},
      {"pixel data cut short", ok.substr(0, ok.size() - 1)},
      {"unknown header size", with([](Bitmap& s) { s.header = 20; })},
      {"no width", with([](Bitmap& s) { s.width = 0; })},
      {"more pixels than allowed", with([](Bitmap& s) { s.width = 100, s.height = 11; })},
      {"embedded JPEG", with([](Bitmap& s) { s.compression = 4; })},
      {"bits per pixel", with([](Bitmap& s) { s.bpp = 7; })},
      {"run-length top down",
       with([](Bitmap& s) { s.bpp = 8, s.compression = 1, s.height = -2, s.palette = "xxxx"; })},
      {"run-length data ends early", with([](Bitmap& s) {
         // The single data byte is a run count of 5 with no index behind it.
         s.bpp = 8, s.compression = 1, s.palette = "xxxx", s.pixels = "\x05";
       })},
      {"mask with a gap", with([](Bitmap& s) {
         // 0xf00f has bits 0 to 3 and 12 to 15 set. The other two masks fill the hole without
         // overlapping it, and 8 bytes are enough for 2 by 2 pixels of 16 bits, so the gap is what
         // remains to refuse.
         s.bpp = 16, s.compression = 3, s.masks = {0xf00f, 0x00f0, 0x0f00}, s.pixels = "xxxxxxxx";
       })},
      {"palette image without palette", with([](Bitmap& s) { s.bpp = 8, s.pixels = "xxxxxxxx"; })},
  };
  BmpReader reader(1000);
  // Without this, a reader that refused everything would pass the loop below.
  EXPECT_TRUE(reader.decode(ok));
  for (const Case& c : cases) EXPECT_FALSE(reader.decode(c.file)) << c.name;
  // The header check alone already refuses an oversized picture.
  Bitmap huge = good;
  // The product is 2 to the power 40, whose low 32 bits are zero, so a pixel count computed in 32
  // bits would slip under the limit.
  huge.width = 1 << 20;
  huge.height = 1 << 20;
  EXPECT_FALSE(BmpReader(100'000'000).readInfo(build(huge)));
}

TEST(Bmp, WriterOutputReadsBack) {
  const std::vector<uint8_t> grey = {0, 128, 255};
  const std::vector<uint8_t> greyAlpha = {0, 10, 128, 20, 255, 30};
  const std::vector<uint8_t> colour = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<uint8_t> colourAlpha = {1, 2, 3, 40, 5, 6, 7, 80, 9, 10, 11, 120};
  struct Case {
    int channels;
    // Refers to the vectors above, which must outlive the table.
    const std::vector<uint8_t>& in;
    // Grey comes back as three equal colours, so 1 channel turns into 3 and 2 channels turn into
    // 4.
    int outChannels;
    std::vector<uint8_t> out;
  };
  const std::vector<Case> cases = {
      {1, grey, 3, {0, 0, 0, 128, 128, 128, 255, 255, 255}},
      {2, greyAlpha, 4, {0, 0, 0, 10, 128, 128, 128, 20, 255, 255, 255, 30}},
      {3, colour, 3, colour},
      {4, colourAlpha, 4, colourAlpha},
  };
  BmpReader reader(1000);
  for (const Case& c : cases) {
    // Three pixels in a column and in a row: both row orders and the row padding count.
    for (auto [w, h] : {std::pair{3, 1}, std::pair{1, 3}}) {
      // The input has no row padding, so the same bytes serve both shapes. At 24 bits a row of
      // three pixels is 9 bytes padded to 12, and a row of one is 3 padded to 4.
      std::string file = imagepreview::encodeBmp(c.in.data(), w, h, c.channels);
      auto img = reader.decode(file);
      ASSERT_TRUE(img) << c.channels;
      EXPECT_EQ(img->width, w);
      EXPECT_EQ(img->height, h);
      EXPECT_EQ(img->channels, c.outChannels);
      EXPECT_EQ(img->pixels, c.out) << c.channels << " " << w << "x" << h;
    }
  }
}

}  // namespace
