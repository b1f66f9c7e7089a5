#include "zip/deflate_chunk.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace tavu::zip {

namespace {

// The sample that decides whether a piece is worth deflating, and the share of it that
// deflating must save. A piece this large gets a second sample from its middle, so that a
// file which only starts with packed data (a media header, an embedded image) is still
// deflated.
constexpr size_t kProbeSize = 16 * 1024;
constexpr size_t kProbeSavingPercent = 3;
constexpr size_t kSecondProbeFrom = 1024 * 1024;

// zlib's levels as libdeflate's: both run 1 to 9 alike; zlib's default is 6.
int libdeflateLevel(int level) { return level < 0 ? 6 : std::min(level, 12); }

// A compressor per thread and level (zlib's for the pieces that must stay open, libdeflate's
// for the ones that end a stream and for the probe): setting one up costs more than
// compressing a small file, and the threads that call this compress one piece after another.
class ThreadDeflater {
 public:
  ~ThreadDeflater() {
    for (Slot& s : slots_)
      if (s.ready) deflateEnd(&s.zs);
  }

  z_stream* get(int level) {
    Slot* slot = nullptr;
    for (Slot& s : slots_)
      if (s.ready && s.level == level) slot = &s;
    if (slot) return deflateReset(&slot->zs) == Z_OK ? &slot->zs : nullptr;
    for (Slot& s : slots_)
      if (!s.ready) slot = &s;
    if (!slot) {  // all taken by other levels: reuse the first
      slot = &slots_[0];
      deflateEnd(&slot->zs);
      slot->ready = false;
    }
    slot->zs = z_stream{};
    if (deflateInit2(&slot->zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return nullptr;
    slot->ready = true;
    slot->level = level;
    return &slot->zs;
  }

 private:
  struct Slot {
    z_stream zs{};
    bool ready = false;
    int level = 0;
  };
  Slot slots_[2];
};

ThreadDeflater& threadDeflater() {
  thread_local ThreadDeflater deflater;
  return deflater;
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// libdeflate's compressors of this thread, one per level asked for (the archive's level and
// the probe's).
libdeflate_compressor* threadCompressor(int level) {
  struct Slot {
    int level = 0;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> c;
  };
  thread_local Slot slots[2];
  for (Slot& s : slots)
    if (s.c && s.level == level) return s.c.get();
  Slot& s = slots[0].c ? slots[1] : slots[0];
  s.c.reset(libdeflate_alloc_compressor(level));
  s.level = level;
  return s.c.get();
}

// Whether one sample fails to shrink by the share asked for: libdeflate gives up (returns
// 0) when the output would not fit the room left.
bool sampleIncompressible(std::string_view sample) {
  libdeflate_compressor* c = threadCompressor(1);
  if (!c) return false;
  unsigned char out[kProbeSize];
  size_t room = sample.size() * (100 - kProbeSavingPercent) / 100;
  return libdeflate_deflate_compress(c, sample.data(), sample.size(), out, room) == 0;
}

// Room for the output of a large piece as its first bytes suggest, with a margin: the
// bound for the worst case is as large as the piece, and every byte of it would be touched
// (and stay in the process) while most data shrinks to a fraction.
size_t likelyRoom(libdeflate_compressor* c, std::string_view data) {
  const size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  if (data.size() < kSecondProbeFrom) return bound;
  unsigned char sample[kProbeSize];
  size_t n = libdeflate_deflate_compress(c, data.data(), kProbeSize, sample, sizeof sample);
  if (n == 0) return bound;
  return std::min(bound, data.size() / kProbeSize * (n + n / 4) + 64 * 1024);
}

bool deflateWhole(std::string_view data, int level, std::string& out) {
  libdeflate_compressor* c = threadCompressor(libdeflateLevel(level));
  if (!c) return false;
  const size_t start = out.size();
  const size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  for (size_t room = likelyRoom(c, data);; room = bound) {
    out.resize(start + room);
    size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data() + start, room);
    if (n != 0) {
      out.resize(start + n);
      return true;
    }
    if (room == bound) return false;  // libdeflate gives up only short of room
  }
}

}  // namespace

bool looksIncompressible(std::string_view data) {
  if (data.size() < kProbeSize) return false;
  if (!sampleIncompressible(data.substr(0, kProbeSize))) return false;
  return data.size() < kSecondProbeFrom ||
         sampleIncompressible(data.substr(data.size() / 2, kProbeSize));
}

void storedBlockHead(size_t n, bool final, char head[kStoredHeadSize]) {
  // The type bits (00) follow the final bit, and the length and its complement start on the
  // next byte boundary.
  head[0] = static_cast<char>(final ? 1 : 0);
  head[1] = static_cast<char>(n & 0xFF);
  head[2] = static_cast<char>((n >> 8) & 0xFF);
  head[3] = static_cast<char>(~n & 0xFF);
  head[4] = static_cast<char>((~n >> 8) & 0xFF);
}

void storeChunk(std::string_view data, bool last, std::string& out) {
  size_t blocks = std::max<size_t>(1, (data.size() + kStoredBlockMax - 1) / kStoredBlockMax);
  out.reserve(out.size() + data.size() + blocks * kStoredHeadSize);
  do {
    size_t n = std::min(data.size(), kStoredBlockMax);
    char head[kStoredHeadSize];
    storedBlockHead(n, last && n == data.size(), head);
    out.append(head, kStoredHeadSize);
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  } while (!data.empty());
}

bool deflateChunk(std::string_view dictionary, std::string_view data, bool last, int level,
                  std::string& out) {
  if (level == 0) {
    storeChunk(data, last, out);
    return true;
  }
  if (last) return deflateWhole(data, level, out);
  return deflateWithZlib(dictionary, data, false, level, out);
}

bool deflateWithZlib(std::string_view dictionary, std::string_view data, bool last, int level,
                     std::string& out) {
  z_stream* zs = threadDeflater().get(level);
  if (!zs) return false;
  if (dictionary.size() > kDictionarySize)
    dictionary.remove_prefix(dictionary.size() - kDictionarySize);
  if (!dictionary.empty() &&
      deflateSetDictionary(zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK)
    return false;

  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  const size_t start = out.size();
  size_t used = start;
  // One bound covers all of it, so the loop below normally runs once; pieces larger than
  // zlib's counters go in slices.
  out.resize(start + deflateBound(zs, static_cast<uLong>(std::min<size_t>(data.size(), UINT_MAX))) +
             16);
  for (;;) {
    size_t slice = std::min<size_t>(data.size(), UINT_MAX / 2);
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs->avail_in = static_cast<uInt>(slice);
    bool lastSlice = slice == data.size();
    int r;
    do {
      if (out.size() - used < 64) out.resize(out.size() + std::max<size_t>(out.size() / 2, 4096));
      zs->next_out = reinterpret_cast<Bytef*>(out.data() + used);
      size_t room = std::min<size_t>(out.size() - used, UINT_MAX);
      zs->avail_out = static_cast<uInt>(room);
      r = deflate(zs, lastSlice ? flush : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) return false;
      used += room - zs->avail_out;
    } while (zs->avail_out == 0 || zs->avail_in > 0);
    data.remove_prefix(slice);
    if (lastSlice) {
      if (last && r != Z_STREAM_END) return false;
      break;
    }
  }
  out.resize(used);
  return true;
}

uint32_t crc32Of(std::string_view data, uint32_t crc) {
  return libdeflate_crc32(crc, data.data(), data.size());
}

uint32_t crc32Join(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  return static_cast<uint32_t>(crc32_combine64(crcA, crcB, static_cast<z_off64_t>(lengthB)));
}

}  // namespace tavu::zip
