// The imaging library is no part of the server process: thumbnails are made by helper
// processes, which map it, while the server (serving files, listings and thumbnails) never
// does, not even in the middle of a burst of thumbnails.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"

using namespace tavutest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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

TEST(ImagingLoad, OnlyTheHelpersMapTheLibrary) {
  TempDir share, tmp;
  share.write("small.txt", "hello");
  for (int i = 0; i < 12; ++i) share.write("pic" + std::to_string(i) + ".bmp", tinyBmp());
  TavuServer server({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(server.ready());
  EXPECT_FALSE(mapsLibrary(server.pid(), "libvips")) << "mapped at start";
  EXPECT_TRUE(childProcesses(server.pid()).empty()) << "a helper before the first thumbnail";

  EXPECT_EQ(request(server.port(), "GET", "/tavu/shared/small.txt").body, "hello");
  EXPECT_EQ(request(server.port(), "GET", "/tavu/files?filepath=/").status, 200);

  // A burst of thumbnails; the server's map is read while they are being made.
  std::vector<HttpReply> replies(12);
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      replies[i] =
          request(server.port(), "GET", "/tavu/preview?file=/pic" + std::to_string(i) + ".bmp");
    });
  }
  bool serverMapped = false, helperMapped = false;
  for (int round = 0; round < 50 && !helperMapped; ++round) {
    serverMapped = serverMapped || mapsLibrary(server.pid(), "libvips");
    for (int kid : childProcesses(server.pid()))
      helperMapped = helperMapped || mapsLibrary(kid, "libvips");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& c : clients) c.join();
  for (const HttpReply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 2), "BM");
  }
  serverMapped = serverMapped || mapsLibrary(server.pid(), "libvips");
  EXPECT_FALSE(serverMapped) << "the server process mapped the imaging library";
  // The helpers stay for the next pictures and carry the library.
  std::vector<int> helpers = childProcesses(server.pid());
  ASSERT_FALSE(helpers.empty());
  for (int kid : helpers) helperMapped = helperMapped || mapsLibrary(kid, "libvips");
  EXPECT_TRUE(helperMapped);
  // A helper runs with an empty environment (a sanitized build's helper keeps the run-time's
  // options and nothing else) and under a system-call filter.
  for (int kid : helpers) {
    std::string env = readFile("/proc/" + std::to_string(kid) + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      std::string entry = env.substr(at, end - at);
      EXPECT_TRUE(kSanitized &&
                  std::regex_match(entry, std::regex("(ASAN|UBSAN|LSAN|TSAN)_OPTIONS=.*")))
          << kid << ": " << entry;
      at = end == std::string::npos ? env.size() : end + 1;
    }
    EXPECT_NE(readFile("/proc/" + std::to_string(kid) + "/status").find("Seccomp:\t2"),
              std::string::npos)
        << kid;
  }
}

}  // namespace
