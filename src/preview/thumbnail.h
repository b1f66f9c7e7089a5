#pragma once
// One thumbnail in memory: decode an image file by its content, scale it to an exact size with
// the Lanczos 3-lobe kernel, encode it in the format an extension names. Images come from
// users, so decoding treats every file as hostile: only a fixed set of decoders, a pixel
// budget checked on the headers before any pixel is decoded, and every failure a plain
// "no thumbnail".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace imagepreview {

// Images with more pixels than this are refused on their headers alone.
inline constexpr uint64_t kMaxPixels = 100'000'000;
// Decoders that hold a whole frame (or its coefficients) in memory at once may use at most
// this many bytes for it; streamed decoders work a few lines at a time and are bound by
// kMaxPixels only.
inline constexpr uint64_t kMaxFrameBytes = uint64_t(256) << 20;
// Decoding may shrink on load (JPEG DCT scaling) only while the decoded image keeps at least
// this many pixels on each side that has them, so the result looks the same as a full decode.
inline constexpr int kMinShrunkSide = 256;

enum class Encoding { None, Jpeg, Png, Gif, Tiff, Bmp };

// The encoder an extension (".jpg", dot included) names, compared ignoring case.
Encoding encodingFor(std::string_view extension);

// Sets up what the imaging library reads from the process environment; the thumbnail helper
// calls it before any other thread exists. It loads nothing.
void prepareImaging();

// Loads and starts the imaging library once per process, at the first thumbnail; false when
// it cannot be loaded or started (the reason goes to the log once), and thumbnails are then
// never made. Safe to call from any thread. Only the thumbnail helper calls it: the server
// process never maps the library.
bool initImaging();

// The largest JPEG scale-down factor (1, 2, 4 or 8) that keeps a `width` x `height` image
// at least kMinShrunkSide pixels (or its own size, when smaller, or the target size, when
// larger) on each side.
int loadShrink(int width, int height, int targetWidth, int targetHeight);

// One thumbnail in two steps: the headers are read first, so that the memory the decoding
// will hold is known (and can be granted) before any pixel is decoded.
class ThumbnailJob {
 public:
  // Reads the headers of the image file open on `fd` (which must stay open for the job's
  // life; the job does not own it).
  ThumbnailJob(int fd, Encoding encoding, int width, int height);
  ~ThumbnailJob();
  ThumbnailJob(const ThumbnailJob&) = delete;
  ThumbnailJob& operator=(const ThumbnailJob&) = delete;

  // False when the file is no image this program decodes or breaks the limits above.
  bool ok() const;
  // The most memory, in bytes, that decoding, scaling and encoding this image hold at once:
  // decoder buffers, the premultiplied and float copies of the scaling steps, the result.
  uint64_t cost() const;
  // The encoded thumbnail, `width` x `height` pixels whatever the image's aspect ratio, in
  // the format `encoding` names; nullopt when decoding or encoding fails. Runs once.
  std::optional<std::string> run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Both steps at once for the image file at `path`, without a memory grant.
std::optional<std::string> makeThumbnail(const std::string& path, Encoding encoding, int width,
                                         int height);

}  // namespace imagepreview
