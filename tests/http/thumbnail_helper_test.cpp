// Thumbnail helpers as the server's clients see them: a helper that crashes, stalls or runs
// out of memory costs only that thumbnail (404) while downloads go on; the next thumbnail is
// made; the picture is remembered and not handed to a helper again until it changes; idle
// helpers end; and the memory budget holds however many big pictures are asked for at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono_literals;

namespace {

const std::string kNotFound = "404 page not found";

// Draws the pictures described by `pictures` ("NAME W H MODE": one colour, or transparent
// for RGBA) into `dir`.
void draw(const std::string& dir, const std::vector<std::string>& pictures) {
  std::string script = "from PIL import Image\nimport sys\nd = sys.argv[1]\n";
  for (const std::string& picture : pictures) {
    char name[64], mode[8];
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(picture.c_str(), "%63s %d %d %7s", name, &w, &h, mode), 4) << picture;
    const std::string colour = std::string(mode) == "RGBA" ? "(0, 0, 0, 0)" : "(200, 40, 30)";
    script += "Image.new('" + std::string(mode) + "', (" + std::to_string(w) + ", " +
              std::to_string(h) + "), " + colour + ").save(d + '/" + name + "')\n";
  }
  TempDir scratch;
  const std::string file = scratch.write("draw.py", script);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + file + " " + dir).c_str()), 0);
}

long statusKib(int pid, const std::string& field) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find(field + ":");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + field.size() + 1);
}

std::string preview(const std::string& name) { return "/tavu/preview?file=/" + name; }

TEST(ThumbnailHelper, AFaultEndsOnlyItsThumbnailAndIsNotRetried) {
  TempDir share, cache;
  const std::string download(256 * 1024, 'd');
  share.write("file.bin", download);
  share.write("crash.png", "TAVU-TEST-FAULT crash");
  share.write("hang.png", "TAVU-TEST-FAULT hang");
  share.write("memory.png", "TAVU-TEST-FAULT memory");
  draw(share.path(),
       {"ok-1.png 40 30 RGB", "ok-2.png 40 30 RGB", "ok-3.png 40 30 RGB", "ok-4.png 40 30 RGB"});
  // One tenth of every time: a helper may take 1 s per picture and idles for 6 s.
  TavuServer s(
      {"--path=" + share.path(), "--file=" + share.write("off.ini", "image.preview = false\n")},
      {{"TMPDIR", cache.path()},
       {"TAVU_TIMEOUT_SCALE", "0.1"},
       {"TAVU_TEST_THUMBNAIL_FAULTS", "1"}});
  ASSERT_TRUE(s.ready()) << s.err();

  const std::vector<std::string> faults = {"crash.png", "hang.png", "memory.png"};
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(faults[i]);
    HttpReply thumb;
    std::thread t([&] { thumb = request(s.port(), "GET", preview(faults[i])); });
    // Downloads are served while the helper fails.
    for (int n = 0; n < 3; ++n) {
      HttpReply r = request(s.port(), "GET", "/tavu/shared/file.bin");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, download);
    }
    t.join();
    EXPECT_EQ(thumb.status, 404);
    EXPECT_EQ(thumb.body, kNotFound);
    // The next thumbnail is made by a fresh helper.
    const std::string good = "ok-" + std::to_string(i + 1) + ".png";
    HttpReply next = request(s.port(), "GET", preview(good));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body.substr(1, 3), "PNG");
    EXPECT_TRUE(waitForDebugLine(s, faults[i]));
  }

  // Remembered: asked again, no helper is started or ended for them, and the debug log
  // still names each once.
  const std::vector<int> helpers = childProcesses(s.pid());
  ASSERT_FALSE(helpers.empty());
  for (const std::string& f : faults) {
    EXPECT_EQ(request(s.port(), "GET", preview(f)).status, 404) << f;
  }
  EXPECT_EQ(childProcesses(s.pid()), helpers);
  for (const std::string& f : faults) EXPECT_EQ(countOf(debugLog(s), "/" + f + "'"), 1) << f;

  // A changed picture is tried again (and named again); a good one that now decodes is made.
  share.write("crash.png", "TAVU-TEST-FAULT crash, second edition");
  EXPECT_EQ(request(s.port(), "GET", preview("crash.png")).status, 404);
  EXPECT_TRUE(eventually([&] { return countOf(debugLog(s), "/crash.png'") == 2; }));
  EXPECT_EQ(request(s.port(), "GET", preview("ok-4.png")).status, 200);

  // Without pictures the helpers end after their idle time.
  EXPECT_TRUE(eventually([&] { return childProcesses(s.pid()).empty(); }, 20s));
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/file.bin").body, download);
}

TEST(ThumbnailHelper, MemoryBudgetHoldsForBigPicturesAtOnce) {
  TempDir share, cache;
  // 4000 x 4000 transparent pictures need about 20 MiB each while they are scaled (some 16
  // really), an 8000 x 8000 one almost 40: with a budget of 24 MiB the first go one at a
  // time, the last gets no thumbnail.
  draw(share.path(),
       {"big-1.png 4000 4000 RGBA", "big-2.png 4000 4000 RGBA", "big-3.png 4000 4000 RGBA",
        "big-4.png 4000 4000 RGBA", "huge.png 8000 8000 RGBA", "control.png 30 20 RGB"});
  TavuServer s(
      {"--path=" + share.path(), "--file=" + share.write("off.ini", "image.preview = false\n")},
      {{"TMPDIR", cache.path()}, {"TAVU_THUMBNAIL_MEMORY", "24"}});
  ASSERT_TRUE(s.ready()) << s.err();
  // A helper's own size without a picture, from a first small thumbnail.
  ASSERT_EQ(request(s.port(), "GET", preview("control.png")).status, 200);
  std::vector<int> first = childProcesses(s.pid());
  ASSERT_EQ(first.size(), 1u);
  const long helperBase = statusKib(first[0], "VmRSS");
  const long serverBefore = statusKib(s.pid(), "VmRSS");

  const std::vector<std::string> names = {"big-1.png", "big-2.png", "big-3.png",
                                          "big-4.png", "huge.png",  "huge.png"};
  std::vector<HttpReply> replies(names.size());
  std::vector<std::thread> clients;
  std::atomic<bool> done{false};
  long peakAbove = 0, serverPeak = 0;
  std::thread watch([&] {
    while (!done) {
      long above = 0;
      for (int kid : childProcesses(s.pid())) {
        above += std::max(0L, statusKib(kid, "VmRSS") - helperBase);
      }
      peakAbove = std::max(peakAbove, above);
      serverPeak = std::max(serverPeak, statusKib(s.pid(), "VmRSS"));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (size_t i = 0; i < names.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = request(s.port(), "GET", preview(names[i])); });
  }
  for (auto& c : clients) c.join();
  done = true;
  watch.join();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(replies[i].status, names[i] == "huge.png" ? 404 : 200) << names[i];
  }
  // A sanitized build's allocator keeps freed memory in quarantine and adds its shadow, so
  // resident sizes say nothing about the budget there; the answers above still hold.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(peakAbove, 24 * 1024) << "helpers together above their base, KiB";
  EXPECT_LE(serverPeak - serverBefore, 8 * 1024) << "server growth, KiB";
#else
  std::cout << "resident sizes not judged in a sanitized build (helpers " << peakAbove
            << " KiB above their base, server +" << serverPeak - serverBefore << " KiB)\n";
#endif
  // Nothing was remembered against the picture that was merely too big, and the control
  // picture still works.
  EXPECT_EQ(countOf(debugLog(s), "huge.png"), 0);
  share.write("control-2.png", readFile(share.file("control.png")));
  EXPECT_EQ(request(s.port(), "GET", preview("control-2.png")).status, 200);
}

}  // namespace
