#pragma once
// Byte ranges: reading a Range header against a body's size, and the framing of a
// multipart/byteranges answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
  Whole,          // no usable Range: send the whole file with 200
  Partial,        // send `ranges` with 206
  Unsatisfiable,  // 416
};

struct RangeSet {
  RangeKind kind = RangeKind::Whole;
  std::vector<ByteRange> ranges;  // in request order, only for Partial
};

// More parts than this are answered with the whole file.
inline constexpr size_t kMaxRanges = 16;

// Interprets a Range header value for a file of `size` bytes. Malformed values, too many
// parts and parts that together exceed the file fall back to Whole.
RangeSet parseRanges(std::string_view header, uint64_t size);

// "bytes 0-99/1000"
std::string contentRange(const ByteRange& r, uint64_t size);

// A multipart/byteranges body is the parts' heads and the body's bytes in turn, then the
// closing delimiter: partHeads[i] goes right before the bytes of ranges[i].
struct ByterangesLayout {
  std::string contentType;  // "multipart/byteranges; boundary=..."
  std::vector<std::string> partHeads;
  std::string closing;
  uint64_t length = 0;  // of the whole body, heads and bytes together
};

// Lays out the parts for `ranges` of a body of `size` bytes whose own type is `type`.
ByterangesLayout layoutByteranges(const std::vector<ByteRange>& ranges, uint64_t size,
                                  std::string_view type, std::string_view boundary);

// 32 hex digits from the system's random source: no body byte sequence can be guessed to
// collide with it.
std::string randomBoundary();

}  // namespace tavu::http
