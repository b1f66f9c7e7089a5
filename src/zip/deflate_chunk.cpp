#include "zip/deflate_chunk.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tavu::zip {

namespace {

// The sample that decides whether a piece is worth deflating, and the share of it that
// deflating must save.
constexpr size_t kProbeSize = 16 * 1024;
constexpr size_t kProbeSavingPercent = 3;

// A compressor per thread and level: setting one up costs more than compressing a small
// file, and the threads that call this compress one piece after another, at the archive's
// level, at level 0 for what does not compress, and at level 1 for the probe.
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
  Slot slots_[3];
};

ThreadDeflater& threadDeflater() {
  thread_local ThreadDeflater deflater;
  return deflater;
}

}  // namespace

bool looksIncompressible(std::string_view data) {
  if (data.size() < kProbeSize) return false;
  z_stream* zs = threadDeflater().get(1);
  if (!zs) return false;
  unsigned char out[kProbeSize + 1024];
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(kProbeSize);
  zs->next_out = out;
  zs->avail_out = sizeof out;
  if (deflate(zs, Z_FINISH) != Z_STREAM_END) return false;
  size_t packed = sizeof out - zs->avail_out;
  return packed * 100 >= kProbeSize * (100 - kProbeSavingPercent);
}

bool deflateChunk(std::string_view dictionary, std::string_view data, bool last, int level,
                  std::string& out) {
  z_stream* zs = threadDeflater().get(level);
  if (!zs) return false;
  if (level == 0) dictionary = {};  // stored blocks refer to nothing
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
  uLong c = crc;
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), UINT_MAX / 2);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32Join(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  return static_cast<uint32_t>(crc32_combine64(crcA, crcB, static_cast<z_off64_t>(lengthB)));
}

}  // namespace tavu::zip
