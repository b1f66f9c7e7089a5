/*
 * Walks the shared directory trees for pictures without a cached thumbnail, has each one made,
 * then deletes expired cache files, over and over on one thread. runGenerator sets the order:
 * makeMissing has to finish its walk before cleanUp runs. Looking up a thumbnail, making it and
 * waiting go through PassHooks, which PreviewGeneratorDeamon fills in for real use, while listing
 * and deleting reach the file system directly. The walk keeps no state between passes, so each one
 * starts again from the roots.
 */
#include "preview/generator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "fs/dir_reader.h"
#include "preview/helper_pool.h"
#include "preview/image_preview.h"
#include "text/text.h"

namespace preview {

namespace {

constexpr int kThumbnailSide = 64;

// The names in a directory in byte order, or nullopt when it cannot be read.
std::optional<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::optional<std::vector<tavu::fs::DirEntry>> entries =
      tavu::fs::readDirectory(dir, {.sorted = true});
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (tavu::fs::DirEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool isPassImage(std::string_view name) {
  const std::string ext = imagepreview::extensionOf(name);
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

bool makeMissing(const std::vector<std::string>& dirs, const PassHooks& hooks) {
  struct Level {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  for (const std::string& root : dirs) {
    // The shared directory itself may be a link; only what lies below it is not followed.
    auto top = sortedNames(root);
    if (!top) continue;
    // Depth first with a stack of its own: a deep tree cannot exhaust the thread's stack.
    std::vector<Level> stack;
    stack.push_back({root, std::move(*top)});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.names.size()) {
        stack.pop_back();
        continue;
      }
      // The index moves on before a subdirectory can be pushed: push_back may move the levels and
      // leave `level` dangling, and the walk must resume at the next name when it returns here.
      const std::string name = level.names[level.next++];
      const std::string path = tavu::text::joinPath(level.dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (auto names = sortedNames(path)) stack.push_back({path, std::move(*names)});
        continue;
      }
      if (!isPassImage(name) || hooks.hasThumbnail(path)) continue;
      hooks.make(path);
      // The pause follows a failed attempt too, since make reports nothing back.
      if (!hooks.sleep(kPauseAfterThumbnail)) return false;
    }
  }
  return true;
}

bool expired(std::chrono::system_clock::time_point mtime,
             std::chrono::system_clock::time_point now) {
  // A file exactly 24 hours old stays, and so does one dated in the future, whose age is negative.
  return now - mtime > kMaxCacheAge;
}

void cleanUp(const std::string& dir, std::chrono::system_clock::time_point now) {
  tavu::fs::DirReader reader(dir);
  while (std::optional<tavu::fs::DirEntry> e = reader.next()) {
    const std::string& n = e->name;
    if (!n.starts_with(imagepreview::kPreviewPrefix)) continue;
    const std::string path = tavu::text::joinPath(dir, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !expired(mtimeOf(st), now)) continue;
    // unlink refuses a directory, so rmdir gets its turn; it removes only an empty one, and
    // anything else stays.
    if (::unlink(path.c_str()) != 0) (void)::rmdir(path.c_str());
  }
}

void runGenerator(const std::vector<std::string>& dirs, const std::string& cacheDir,
                  const PassHooks& hooks) {
  for (;;) {
    if (!hooks.sleep(kFirstPassDelay)) return;
    if (!makeMissing(dirs, hooks)) return;
    cleanUp(cacheDir, std::chrono::system_clock::now());
    // The hour counts from the end of the clean-up, and the first delay is repeated, so walks
    // start at least an hour and five seconds apart.
    if (!hooks.sleep(kPassInterval)) return;
  }
}

void PreviewGeneratorDeamon(std::vector<std::string> dirs) {
  const std::string& cacheDir = imagepreview::cacheDirectory();
  PassHooks hooks;
  hooks.hasThumbnail = [&cacheDir](const std::string& path) {
    struct stat st {};
    // Only ENOENT counts as a missing thumbnail. After another error, such as a denied search, the
    // picture is passed over instead of being made again on every pass.
    const std::string cache = tavu::text::joinPath(cacheDir, imagepreview::PreviewFilename(path));
    // A picture that ended a thumbnail helper waits until it changes, like one that has its
    // thumbnail.
    return !(::stat(cache.c_str(), &st) != 0 && errno == ENOENT) || imagepreview::knownToFail(path);
  };
  hooks.make = [](const std::string& path) {
    (void)imagepreview::GetPreviewImage(path, kThumbnailSide, kThumbnailSide);
  };
  hooks.sleep = [](Duration d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  runGenerator(dirs, cacheDir, hooks);
}

}  // namespace preview
