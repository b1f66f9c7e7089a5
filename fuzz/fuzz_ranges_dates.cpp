// Range headers and HTTP dates: no crash, no hang, and every answer within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_date.h"
#include "http/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  uint64_t fileSize;
  std::memcpy(&fileSize, data, sizeof fileSize);
  fileSize %= uint64_t{1} << 40;
  std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

  auto set = tavu::http::parseRanges(text, fileSize);
  uint64_t total = 0;
  switch (set.kind) {
    case tavu::http::RangeKind::Whole:
      if (!set.ranges.empty()) std::abort();
      break;
    case tavu::http::RangeKind::Unsatisfiable:
      if (!set.ranges.empty() || fileSize == 0) std::abort();
      break;
    case tavu::http::RangeKind::Partial:
      if (set.ranges.empty() || set.ranges.size() > tavu::http::kMaxRanges) std::abort();
      for (const auto& r : set.ranges) {
        if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
        total += r.length;
      }
      // The parts never add up to more than the body: nothing is assembled beyond its size.
      if (total > fileSize) std::abort();
      {
        auto layout = tavu::http::layoutByteranges(set.ranges, fileSize, "text/plain", "b");
        uint64_t heads = layout.closing.size();
        for (const auto& h : layout.partHeads) heads += h.size();
        if (layout.partHeads.size() != set.ranges.size() || layout.length != heads + total)
          std::abort();
      }
      break;
  }

  // What is read back is a valid time that writes and reads to itself.
  if (auto t = tavu::http::parseHttpDate(text)) {
    auto again = tavu::http::parseHttpDate(tavu::http::httpDate(*t));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}
