#pragma once
// The background pass that makes thumbnails ahead of the browser and removes old ones: once
// shortly after start, then once an hour, one thumbnail at most every few seconds so that it
// never competes with serving.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kFirstPassDelay = std::chrono::seconds(5);
inline constexpr Duration kPauseAfterThumbnail = std::chrono::seconds(3);
inline constexpr Duration kPassInterval = std::chrono::hours(1);
// Cache files older than this (strictly) are removed by the clean-up.
inline constexpr Duration kMaxCacheAge = std::chrono::hours(24);

// The names the pass makes thumbnails for; the extension is compared as written, so an
// upper-case ".JPG" waits for its first request.
bool isPassImage(std::string_view name);

// What one pass does with the outside world; the daemon uses the real ones, tests record.
struct PassHooks {
  // Whether the picture at this real path has a cache file.
  std::function<bool(const std::string&)> hasThumbnail;
  // Makes the picture's thumbnail (successfully or not).
  std::function<void(const std::string&)> make;
  // Waits; false ends the generator (tests only: the daemon's sleep never fails).
  std::function<bool(Duration)> sleep;
};

// Walks each directory's whole tree in order: names in byte order, depth first, symbolic
// links not followed into, unreadable directories skipped. Every picture without a
// thumbnail is made and followed by kPauseAfterThumbnail. False when a sleep said stop.
bool makeMissing(const std::vector<std::string>& dirs, const PassHooks& hooks);

// Whether a cache file last modified at `mtime` is old enough to go at `now`.
bool expired(std::chrono::system_clock::time_point mtime,
             std::chrono::system_clock::time_point now);

// Removes from `dir` every entry named with the cache prefix that has expired at `now`.
// Failures (an unreadable directory, a removal refused) are ignored.
void cleanUp(const std::string& dir, std::chrono::system_clock::time_point now);

// The whole schedule: wait kFirstPassDelay, make what is missing, clean up `cacheDir`, wait
// kPassInterval, and again; returns only when a sleep says stop.
void runGenerator(const std::vector<std::string>& dirs, const std::string& cacheDir,
                  const PassHooks& hooks);

// Runs forever over the shared directories (on the calling thread).
void PreviewGeneratorDeamon(std::vector<std::string> dirs);

}  // namespace preview
