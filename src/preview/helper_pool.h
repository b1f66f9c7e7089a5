#pragma once
// The server's side of the thumbnail helpers: a few helper processes, started when pictures
// come and ended after a minute without one; one memory budget that every decode in flight
// draws on; and the pictures that crashed or stalled a helper, which are not handed to one
// again until they change.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "preview/thumbnail.h"

namespace imagepreview {

struct HelperSettings {
  // The program started as helper: this very executable.
  std::string program = "/proc/self/exe";
  // At most this many helpers (and decodes) at once.
  unsigned helpers = 2;
  // A helper that takes longer than this over one picture is ended.
  std::chrono::milliseconds perImage = std::chrono::seconds(10);
  // A helper left without work this long is ended.
  std::chrono::milliseconds idle = std::chrono::minutes(1);
  // Bytes all decodes in flight may hold together; a picture that alone needs more gets no
  // thumbnail.
  uint64_t memoryBudget = uint64_t(256) << 20;
  // Hands the helpers their test faults (see thumbnail_helper.h).
  bool testFaults = false;
};

// How many thumbnails are made at once: half the cores, at least 2 and at most 4.
unsigned thumbnailWorkers();

// The defaults for this machine and environment: TAVU_TIMEOUT_SCALE scales the times,
// TAVU_THUMBNAIL_MEMORY (MiB) sets the budget (else an eighth of the memory, 64 to 512 MiB),
// TAVU_TEST_THUMBNAIL_FAULTS=1 turns the test faults on.
HelperSettings helperSettingsFromEnvironment();

// Replaces the settings; only before the first thumbnail (tests, and programs that are not
// the server itself and must name it as the helper).
void configureHelpers(HelperSettings settings);

// The thumbnail of the picture at `realPath`, made by a helper from a descriptor opened here;
// nullopt when it is no regular file, is remembered as one that ends helpers, needs more than
// the memory budget, or fails to decode.
std::optional<std::string> helperThumbnail(const std::string& realPath, Encoding encoding,
                                           int width, int height);

// Whether the picture at `realPath` ended a helper (crash or time) and has the same size and
// modification time as then.
bool knownToFail(const std::string& realPath);

}  // namespace imagepreview
