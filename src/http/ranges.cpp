/*
 * Turns a Range header into byte ranges and builds the text that goes around them in an answer.
 * parseRanges ends in one of three ways: ranges to send, Unsatisfiable, or a default RangeSet,
 * which is the fallback for a malformed or excessive header. For a multipart answer,
 * layoutByteranges takes the ranges and a boundary, such as one from randomBoundary, and works out
 * the total length in advance.
 */
#include "http/ranges.h"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <random>

#include "text/text.h"

namespace tavu::http {

namespace {

std::string_view trim(std::string_view s) { return text::trim(s, text::kHeaderSpace); }

// Digits only; values beyond the type saturate, since they only ever mean "past the end".
bool parseCount(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Overflow is tested before multiplying; once at the maximum, v stays there for the remaining
    // digits.
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  out = v;
  return true;
}

// The unit name is case-insensitive.
bool isBytesUnit(std::string_view s) {
  constexpr std::string_view kBytes = "bytes";
  if (s.size() != kBytes.size()) return false;
  // Setting bit 0x20 turns 'B' (0x42) into 'b' (0x62).
  for (size_t i = 0; i < s.size(); ++i)
    if ((s[i] | 0x20) != kBytes[i]) return false;
  return true;
}

}  // namespace

RangeSet parseRanges(std::string_view header, uint64_t size) {
  const RangeSet whole;
  std::string_view s = trim(header);
  if (s.size() < 5 || !isBytesUnit(s.substr(0, 5))) return whole;
  s = trim(s.substr(5));
  if (!s.starts_with('=')) return whole;
  s.remove_prefix(1);

  RangeSet out;
  out.kind = RangeKind::Partial;
  size_t parts = 0;
  bool outside = false;
  uint64_t total = 0;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!item.empty()) {
      if (++parts > kMaxRanges) return whole;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return whole;
      std::string_view first = trim(item.substr(0, dash));
      std::string_view last = trim(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        uint64_t n = 0;
        if (!parseCount(last, n)) return whole;
        // "-0" asks for no bytes, so it counts as outside; "-500" of a 200-byte file is cut to all
        // 200.
        if (n == 0 || size == 0) {
          outside = true;
        } else {
          r.length = std::min(n, size);
          r.start = size - r.length;
        }
      } else {
        uint64_t a = 0;
        uint64_t b = std::numeric_limits<uint64_t>::max();
        if (!parseCount(first, a)) return whole;
        if (!last.empty() && (!parseCount(last, b) || b < a)) return whole;
        if (a >= size) {
          outside = true;
        } else {
          r.start = a;
          // The end is inclusive: for size 1000, "500-" leaves b at the maximum, cut to 999, which
          // gives 500 bytes. size is above a here, so size - 1 cannot wrap.
          r.length = std::min(b, size - 1) - a + 1;
        }
      }
      if (r.length > 0) {
        total += r.length;
        // Overlapping or repeated parts would make the answer larger than the file itself.
        if (total > size) return whole;
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // Items outside the file matter only when no other item is left: at size 1000, "2000-,0-9" still
  // yields the range 0-9.
  if (out.ranges.empty()) {
    // An empty file has no byte to be outside of: it is simply sent whole.
    if (outside && size > 0) return RangeSet{RangeKind::Unsatisfiable, {}};
    return whole;
  }
  return out;
}

// The length must be at least 1, as the last position is inclusive: start 500, length 500 and size
// 1000 give "bytes 500-999/1000".
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// The total length matches the body only if each head is sent right before its range's bytes and
// the closing comes last.
ByterangesLayout layoutByteranges(const std::vector<ByteRange>& ranges, uint64_t size,
                                  std::string_view type, std::string_view boundary) {
  ByterangesLayout out;
  out.contentType = "multipart/byteranges; boundary=" + std::string(boundary);
  for (const ByteRange& r : ranges) {
    // Later heads open with the line break that ends the previous part's content.
    std::string head = out.partHeads.empty() ? "" : "\r\n";
    head += "--";
    head += boundary;
    head += "\r\nContent-Range: " + contentRange(r, size) + "\r\nContent-Type: ";
    head += type;
    head += "\r\n\r\n";
    out.length += head.size() + r.length;
    out.partHeads.push_back(std::move(head));
  }
  out.closing = "\r\n--" + std::string(boundary) + "--\r\n";
  out.length += out.closing.size();
  return out;
}

std::string randomBoundary() {
  unsigned char bytes[16];
  // If OpenSSL's generator fails, random_device fills the bytes instead. Either way the result is
  // 32 hex digits, within the 70 characters multipart allows.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace tavu::http
