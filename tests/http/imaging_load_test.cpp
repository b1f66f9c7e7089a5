// The imaging library is no part of a fresh server: it is mapped into the process with the
// first thumbnail, and serving files and listings never needs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tavu_process.h"

using namespace tavutest;

namespace {

bool mapsLibrary(int pid, const std::string& name) {
  return readFile("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// A 2 x 2 picture, 24 bits per pixel, rows padded to four bytes.
std::string tinyBmp() {
  std::string px;
  for (int row = 0; row < 2; ++row) {
    px += std::string("\x00\x00\xff\x00\xff\x00", 6);
    px += std::string(2, '\0');
  }
  std::string s = "BM";
  put32(s, static_cast<uint32_t>(54 + px.size()));
  put32(s, 0);
  put32(s, 54);
  put32(s, 40);
  put32(s, 2);
  put32(s, 2);
  put16(s, 1);
  put16(s, 24);
  put32(s, 0);
  put32(s, static_cast<uint32_t>(px.size()));
  put32(s, 2835);
  put32(s, 2835);
  put32(s, 0);
  put32(s, 0);
  return s + px;
}

TEST(ImagingLoad, LoadedWithTheFirstThumbnailOnly) {
  TempDir share, tmp;
  share.write("pic.bmp", tinyBmp());
  share.write("small.txt", "hello");
  TavuServer server({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(server.ready());
  EXPECT_FALSE(mapsLibrary(server.pid(), "libvips")) << "mapped at start";

  EXPECT_EQ(request(server.port(), "GET", "/tavu/shared/small.txt").body, "hello");
  EXPECT_EQ(request(server.port(), "GET", "/tavu/files?filepath=/").status, 200);
  EXPECT_FALSE(mapsLibrary(server.pid(), "libvips")) << "mapped by a download or a listing";

  HttpReply thumb = request(server.port(), "GET", "/tavu/preview?file=/pic.bmp");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.body.substr(0, 2), "BM");
  EXPECT_TRUE(mapsLibrary(server.pid(), "libvips"));
  // Loaded once: the next thumbnails use the same library.
  share.write("second.bmp", tinyBmp());
  EXPECT_EQ(request(server.port(), "GET", "/tavu/preview?file=/second.bmp").status, 200);
}

}  // namespace
