// Thumbnail naming, the scale-on-load rule, and the background pass: walk order, pauses,
// schedule and the clean-up age rule, all without waiting for the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "preview/generator.h"
#include "preview/helper_pool.h"
#include "preview/image_preview.h"
#include "preview/thumbnail.h"
#include "tavu_process.h"
#include "test_helpers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Pins the cache name for fixed paths: the 17 characters PREVIEWIMAGESALUT, 32 hex digits taken
// from the path as a string, then the extension. The paths need not exist on the test machine, and
// a changed digest would orphan every thumbnail already cached.
TEST(PreviewName, DigestOfTheRealPathAndItsExtensionAsWritten) {
  struct Case {
    std::string path, name;
  };
  const std::vector<Case> cases = {
      {"D:\\pics\\a.jpg", "PREVIEWIMAGESALUT455ecfffd58e18579c1b4b72ebca844e.jpg"},
      {"/srv/pics/trip/IMG_1.JPG", "PREVIEWIMAGESALUT2b654e2b763f043f72e0651fddc7586b.JPG"},
  };
  for (const Case& c : cases) EXPECT_EQ(imagepreview::PreviewFilename(c.path), c.name) << c.path;

  // The extension runs from the last dot of the last path element: a leading dot counts (.bashrc),
  // a trailing one gives just ".", and the dot in /a.d/noext belongs to the folder and gives
  // nothing.
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"/a/b.tar.gz", ".gz"}, {"/a/.bashrc", ".bashrc"}, {"/a/file.", "."}, {"/a.d/noext", ""},
      {"noext", ""},          {"/a/x.JpEg", ".JpEg"},
  };
  for (const auto& [path, ext] : extensions) {
    EXPECT_EQ(imagepreview::extensionOf(path), ext) << path;
    EXPECT_TRUE(imagepreview::PreviewFilename(path).ends_with(ext)) << path;
    // For /a/b.tar.gz this is 17 + 32 + 3 = 52, so nothing stands between the digest and the
    // extension.
    EXPECT_EQ(imagepreview::PreviewFilename(path).size(), 17 + 32 + ext.size()) << path;
  }
}

// The lookup ignores case but takes the whole extension with its dot, so .jpe and .jpg2 match
// nothing. An empty extension and a bare dot also give None.
TEST(PreviewName, EncoderByExtensionIgnoringCase) {
  using imagepreview::Encoding;
  const std::vector<std::pair<std::string, Encoding>> cases = {
      {".jpg", Encoding::Jpeg}, {".JPEG", Encoding::Jpeg}, {".png", Encoding::Png},
      {".Gif", Encoding::Gif},  {".tif", Encoding::Tiff},  {".TIFF", Encoding::Tiff},
      {".bmp", Encoding::Bmp},  {".webp", Encoding::None}, {".jpe", Encoding::None},
      {"", Encoding::None},     {".", Encoding::None},     {".jpg2", Encoding::None},
  };
  for (const auto& [ext, enc] : cases) EXPECT_EQ(imagepreview::encodingFor(ext), enc) << ext;
}

// The expected factor is the largest of 1, 2, 4 and 8 that leaves both sides, rounded up, at no
// less than 256 or the target, whichever is larger. 2047 / 8 = 255.9 rounds up to 256 and passes;
// 2040 / 8 = 255 does not, so 4 is used and leaves 510.
TEST(PreviewScale, ShrinkOnLoadKeepsEnoughPixels) {
  struct Case {
    int w, h, shrink;
  };
  const std::vector<Case> cases = {
      {4000, 3000, 8},                                // 500 x 375
      {2048, 2048, 8},                                // exactly 256 x 256
      {2047, 2047, 8},                                // the decoder rounds up: 256 x 256
      {2040, 2040, 4},                                // 1/8 would leave 255
      {1000, 1000, 2},                                // 1/4 would leave 250
      {511, 511, 2},   {510, 510, 1}, {300, 100, 1},  // a side below 256 is never shrunk
      {40000, 200, 1}, {64, 64, 1},                   // one short side; a small picture
      {32777, 1, 1},   {1, 1, 1},                     // one line high: nothing to scale down
  };
  for (const Case& c : cases) {
    // Each size is tried both ways round, because the shorter side decides whichever one it is.
    EXPECT_EQ(imagepreview::loadShrink(c.w, c.h, 64, 64), c.shrink) << c.w << "x" << c.h;
    EXPECT_EQ(imagepreview::loadShrink(c.h, c.w, 64, 64), c.shrink) << c.h << "x" << c.w;
  }
  // A target larger than the floor keeps the target size.
  EXPECT_EQ(imagepreview::loadShrink(4000, 4000, 1000, 1000), 4);
}

// What a pass did, in order: "make PATH" and "sleep MS".
struct Recorder {
  std::vector<std::string> events;
  // Picture paths, not cache names, that count as having a thumbnail already. A recorded make adds
  // nothing here, so a later pass makes the same picture again.
  std::vector<std::string> haveThumbnail;
  // The sleep that brings this to zero answers false, which tells the pass to stop. It must start
  // at 1 or more, since zero would wrap round to a huge count.
  size_t sleepsLeft = 1000;

  preview::PassHooks hooks() {
    preview::PassHooks h;
    // The hooks capture this recorder by address, so it has to stay in place for as long as they
    // are in use.
    h.hasThumbnail = [this](const std::string& p) {
      return std::find(haveThumbnail.begin(), haveThumbnail.end(), p) != haveThumbnail.end();
    };
    h.make = [this](const std::string& p) { events.push_back("make " + p); };
    h.sleep = [this](preview::Duration d) {
      // The pause is written in whole seconds: three seconds become "sleep 3", and a fraction
      // would be cut off.
      events.push_back("sleep " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      return --sleepsLeft > 0;
    };
    return h;
  }
};

TEST(PreviewPass, WalksInByteOrderDepthFirstWithoutFollowingLinks) {
  tavutest::TempDir a, b;
  for (const char* f : {"b.jpg", "Z.jpg", "a.jpeg", "dir/x.gif", "dir/z.png", "dir/Y.JPG",
                        "dir/deep/w.png", "c.bmp", "d.png", "e.jpg.txt", "f.GIF", "g.tiff"}) {
    a.write(f, "");
  }
  fs::create_directory_symlink(a.file("dir"), a.file("dirlink"));
  fs::create_directory_symlink(a.file("dir"), a.file("linked.png"));  // not a directory to the walk
  fs::create_symlink(a.file("b.jpg"), a.file("alias.png"));
  b.write("only.gif", "");

  Recorder r;
  // d.png has its thumbnail, so it gets neither a make nor the pause that follows one.
  r.haveThumbnail = {a.file("d.png")};
  // The missing share in the middle is passed over and the one after it is still walked. The
  // result is true because no sleep asked to stop.
  ASSERT_TRUE(preview::makeMissing({a.path(), "/nonexistent/tavu-share", b.path()}, r.hooks()));
  std::vector<std::string> expected;
  for (const char* f : {"Z.jpg", "a.jpeg", "alias.png", "b.jpg", "dir/deep/w.png", "dir/x.gif",
                        "dir/z.png", "linked.png"}) {
    expected.push_back("make " + a.file(f));
    expected.push_back("sleep 3");
  }
  expected.push_back("make " + b.file("only.gif"));
  expected.push_back("sleep 3");
  EXPECT_EQ(r.events, expected);
}

TEST(PreviewPass, ScheduleAndCleanUpAfterEachPass) {
  tavutest::TempDir share, cache;
  share.write("a.png", "");
  const std::string old = cache.write("PREVIEWIMAGESALUTold.png", "");
  // An hour past the limit of 24. runGenerator is given no time of its own, so the age is counted
  // back from the real clock.
  tavutest::setMtime(old, std::time(nullptr) - 25 * 3600);
  Recorder r;
  // Two rounds of three sleeps each: 5 before the pass, 3 after its one picture, 3600 until the
  // next round. The sixth answers false and ends runGenerator, which would otherwise go on.
  r.sleepsLeft = 6;
  preview::runGenerator({share.path()}, cache.path(), r.hooks());
  const std::string make = "make " + share.file("a.png");
  EXPECT_EQ(r.events, (std::vector<std::string>{"sleep 5", make, "sleep 3", "sleep 3600", "sleep 5",
                                                make, "sleep 3", "sleep 3600"}));
  EXPECT_FALSE(fs::exists(old));
}

// A name goes when it starts with the exact prefix and is more than 24 hours old: exactly 24 hours
// stays, one nanosecond more goes. The prefix alone is enough, and an empty directory is treated
// like a file.
TEST(PreviewPass, CleanUpRemovesOnlyExpiredCacheNames) {
  tavutest::TempDir cache;
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = Clock::from_time_t(1'700'000'000);
  // Sets a modification time that lies the given age before the fixed now; a negative age puts it
  // in the future. For 24h + 1ns that is second 1699913599 and nanosecond 999999999, so the file
  // system has to keep nanoseconds for the narrowest case.
  auto age = [&](const std::string& path, std::chrono::nanoseconds a) {
    const auto t =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - a).time_since_epoch());
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.count() / 1'000'000'000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(t.count() % 1'000'000'000);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct Case {
    std::string name;
    std::chrono::nanoseconds age;
    bool dir, removed;
  };
  const std::vector<Case> cases = {
      {"PREVIEWIMAGESALUTexactly.jpg", 24h, false, false},
      {"PREVIEWIMAGESALUTjustover.jpg", 24h + 1ns, false, true},
      {"PREVIEWIMAGESALUTsecond.png", 24h + 1s, false, true},
      {"PREVIEWIMAGESALUTfresh.gif", 1h, false, false},
      {"PREVIEWIMAGESALUTfuture.gif", -1h, false, false},
      {"PREVIEWIMAGESALUT", 48h, false, true},
      {"PREVIEWIMAGESALU", 48h, false, false},
      {"previewimagesalutlower.jpg", 48h, false, false},
      {"xPREVIEWIMAGESALUT.jpg", 48h, false, false},
      {"PREVIEWIMAGESALUTemptydir", 48h, true, true},
  };
  for (const Case& c : cases) {
    const std::string path = c.dir ? cache.mkdir(c.name) : cache.write(c.name, "x");
    // The age comes last, because creating the entry sets its time to the present.
    age(path, c.age);
  }
  preview::cleanUp(cache.path(), now);
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(cache.file(c.name)), c.removed) << c.name;
  preview::cleanUp("/nonexistent/tavu-cache", now);  // an unreadable directory is skipped
}

// The background pass takes fewer names than encodingFor: a.JPG and a.bmp could be encoded, yet
// the pass leaves them alone.
TEST(PreviewPass, PassExtensionsAreCaseSensitive) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.jpg", true},  {"a.jpeg", true}, {"a.png", true},    {"a.gif", true},
      {"a.JPG", false}, {"a.Png", false}, {"a.bmp", false},   {"a.tiff", false},
      {"jpg", false},   {".png", true},   {"a.png.x", false}, {"a.", false},
  };
  for (const auto& [name, yes] : cases) EXPECT_EQ(preview::isPassImage(name), yes) << name;
}

TEST(PreviewMake, CacheFileAppearsOnlyForImages) {
  tavutest::TempDir cache, share;
  // Thumbnails are made by the server's helper mode: this test program is no server.
  imagepreview::HelperSettings helpers = imagepreview::helperSettingsFromEnvironment();
  // The helper program has to be set before the first previewImageIn call below, which relies on
  // it.
  helpers.program = tavutest::tavuBinary();
  imagepreview::configureHelpers(helpers);
  // A 2 x 1 bitmap written by hand: the thumbnail path needs no other tool.
  const std::string bmp = std::string("BM") + std::string("\x3e\0\0\0\0\0\0\0\x36\0\0\0", 12) +
                          std::string("\x28\0\0\0\x02\0\0\0\x01\0\0\0\x01\0\x18\0", 16) +
                          std::string(24, '\0') + std::string("\0\0\xff\0\xff\0\0\0", 8);
  const std::string pic = share.write("p.bmp", bmp);
  const std::string bad = share.write("q.bmp", "BM nothing");
  std::string made = imagepreview::previewImageIn(cache.path(), pic, 64, 64);
  EXPECT_EQ(made, cache.file(imagepreview::PreviewFilename(pic)));
  ASSERT_TRUE(fs::exists(made));
  // A 14-byte file header, a 40-byte info header and 64 x 64 pixels of 3 bytes make 12342. Rows of
  // 192 bytes are a multiple of 4 and need no padding. The 2 x 1 source still gives the full size
  // asked for.
  EXPECT_EQ(fs::file_size(made), 14u + 40u + 64u * 64u * 3u);
  // A path comes back even when the picture cannot be read, so callers have to look for the file
  // itself.
  std::string none = imagepreview::previewImageIn(cache.path(), bad, 64, 64);
  EXPECT_FALSE(fs::exists(none));
  // One entry in all: neither the success nor the failure leaves a partial or temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 1);
}

}  // namespace
