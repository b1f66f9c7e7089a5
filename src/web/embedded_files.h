#pragma once
// The files compiled into the program, as the build-time embedder writes them: one gzip
// stream per file under its full asset name.
#include <cstdint>
#include <span>
#include <string_view>

namespace tavu::embedded {

struct File {
  std::string_view name;  // "asset/js/tavu.min.js"
  std::string_view gzip;  // the stored stream
  int64_t modTime;        // seconds since 1970, one fixed time of the build
};

// Every embedded file, in the order the build listed them.
std::span<const File> files();

}  // namespace tavu::embedded
