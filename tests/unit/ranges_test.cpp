/*
 * Runs Range header parsing over a table of headers and file sizes, comparing both the kind and
 * the ranges that come back. The layout test joins part heads, slices of a body and the closing
 * text in sending order. It then compares the result with framing spelled out by hand.
 */
#include "http/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavu::http::ByteRange;
using tavu::http::layoutByteranges;
using tavu::http::parseRanges;
using tavu::http::RangeKind;

// "bytes=0-0,2-2,..." with `n` parts.
std::string manyParts(int n) {
  std::string h = "bytes=";
  // Parts are single bytes at even offsets, so none overlap: n = 3 gives "bytes=0-0,2-2,4-4". Even
  // 17 parts ask for just 17 bytes, so with a size of 1000 the number of parts alone decides the
  // result.
  for (int i = 0; i < n; ++i)
    h += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return h;
}

TEST(Ranges, ParseRanges) {
  struct Case {
    std::string header;
    uint64_t size;
    RangeKind kind;
    // Pairs of start and length, not first and last byte: "bytes=0-99" becomes {0, 100}.
    std::vector<ByteRange> ranges;
  };
  const auto whole = RangeKind::Whole;
  const auto partial = RangeKind::Partial;
  const auto none = RangeKind::Unsatisfiable;
  std::vector<ByteRange> sixteen;
  for (uint64_t i = 0; i < 16; ++i) sixteen.push_back({2 * i, 1});
  // Ends past the file are clipped: 990-2000 of 1000 bytes leaves 10 bytes from 990. Order and
  // overlap stay as sent while the total fits, but 0-599,400-999 sums to 1200 and falls back to
  // the whole file.
  const std::vector<Case> cases = {
      {"", 1000, whole, {}},
      {"bytes=0-99", 1000, partial, {{0, 100}}},
      {"bytes=500-", 1000, partial, {{500, 500}}},
      {"bytes=-200", 1000, partial, {{800, 200}}},
      {"bytes=-2000", 1000, partial, {{0, 1000}}},
      {"bytes=990-2000", 1000, partial, {{990, 10}}},
      {"bytes=0-99999999999999999999999", 1000, partial, {{0, 1000}}},
      {"bytes=999-999", 1000, partial, {{999, 1}}},
      {"BYTES = 0-9", 1000, partial, {{0, 10}}},
      {"bytes=0-0,-1", 1000, partial, {{0, 1}, {999, 1}}},
      {"bytes= 20-29 , 0-9", 1000, partial, {{20, 10}, {0, 10}}},
      {"bytes=0-9,,20-29,", 1000, partial, {{0, 10}, {20, 10}}},
      {"bytes=0-9,5-14", 1000, partial, {{0, 10}, {5, 10}}},
      {"bytes=1000-,0-9", 1000, partial, {{0, 10}}},
      {manyParts(16), 1000, partial, sixteen},
      // Unsatisfiable: nothing of the file is asked for.
      {"bytes=1000-", 1000, none, {}},
      {"bytes=1000-2000,5000-", 1000, none, {}},
      {"bytes=99999999999999999999-", 1000, none, {}},
      {"bytes=-0", 1000, none, {}},
      // An empty file is sent whole whatever is asked.
      {"bytes=0-", 0, whole, {}},
      {"bytes=-5", 0, whole, {}},
      // Too many parts, or parts adding up to more than the file.
      {manyParts(17), 1000, whole, {}},
      {"bytes=0-999,0-999", 1000, whole, {}},
      {"bytes=0-599,400-999", 1000, whole, {}},
      {"bytes=-1,-1", 1, whole, {}},
      // Malformed: ignored.
      {"bytes=abc", 1000, whole, {}},
      {"bytes=5-1", 1000, whole, {}},
      {"bytes=-", 1000, whole, {}},
      {"bytes=--5", 1000, whole, {}},
      {"bytes=1-2-3", 1000, whole, {}},
      {"bytes=+1-2", 1000, whole, {}},
      {"bytes=0-9,x", 1000, whole, {}},
      {"bytes 0-9", 1000, whole, {}},
      {"items=0-9", 1000, whole, {}},
      {"bytes=", 1000, whole, {}},
  };
  for (const auto& c : cases) {
    auto r = parseRanges(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header << " size " << c.size;
    // Whole and Unsatisfiable must carry no ranges, even when a good part came before the bad one,
    // as in "bytes=0-9,x".
    EXPECT_EQ(r.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

// The layout's length is what the body really holds, and its framing reads back.
TEST(Ranges, LayoutByteranges) {
  const std::string body = "0123456789abcdefghij";
  // The layout keeps the order given. The last case asks for 21 bytes of 20, which is accepted
  // here because that limit is applied by parseRanges.
  const std::vector<std::vector<ByteRange>> cases = {
      {{0, 2}, {5, 2}},
      {{18, 2}, {0, 1}, {10, 5}},
      {{0, 20}, {3, 1}},
  };
  for (const auto& ranges : cases) {
    auto layout = layoutByteranges(ranges, body.size(), "text/plain", "BOUND");
    EXPECT_EQ(layout.contentType, "multipart/byteranges; boundary=BOUND");
    ASSERT_EQ(layout.partHeads.size(), ranges.size());
    std::string assembled;
    for (size_t i = 0; i < ranges.size(); ++i)
      assembled += layout.partHeads[i] + body.substr(ranges[i].start, ranges[i].length);
    assembled += layout.closing;
    EXPECT_EQ(assembled.size(), layout.length);
    std::string want;
    for (const auto& r : ranges) {
      // The line break before a delimiter belongs to the delimiter, so the first part has none.
      want += want.empty() ? "" : "\r\n";
      // Content-Range names the last byte: {5, 2} becomes 5-6.
      want += "--BOUND\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
              std::to_string(r.start + r.length - 1) + "/20\r\nContent-Type: text/plain\r\n\r\n" +
              body.substr(r.start, r.length);
    }
    want += "\r\n--BOUND--\r\n";
    EXPECT_EQ(assembled, want);
  }
  // Two boundaries never repeat.
  EXPECT_NE(tavu::http::randomBoundary(), tavu::http::randomBoundary());
  EXPECT_EQ(tavu::http::randomBoundary().size(), 32u);
}

}  // namespace
