#pragma once
// Deflating one file in pieces that are compressed independently (on several threads) and
// joined in order into one raw deflate stream. Every piece but the last ends with a sync
// flush, on a byte boundary and without a final block, so the next piece can follow it
// directly; the last piece ends the stream. Each piece starts from the plain bytes before
// it as its dictionary, so splitting costs almost no compression.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavu::zip {

// The most of the preceding data a piece can use as its dictionary (deflate's window).
inline constexpr size_t kDictionarySize = 32 * 1024;

// Appends the deflated `data` to `out`. `dictionary` holds the plain bytes just before
// `data` (only its last kDictionarySize bytes count; empty for a file's first piece).
// A piece that ends the stream (`last`) is compressed whole by libdeflate, which is far
// faster than zlib but only makes complete streams and takes no dictionary; any other piece
// goes through zlib and ends in a sync flush. Level 0 writes stored blocks. false when the
// compressor fails, which leaves `out` unusable.
bool deflateChunk(std::string_view dictionary, std::string_view data, bool last, int level,
                  std::string& out);

// deflateChunk through zlib alone, the stream ended by the last piece as well. The writer
// packs its small entries (a link's target) so: libdeflate copies inputs that short into a
// stored block as they are, and a link's target text would then show in the archive's raw
// bytes, where zlib codes even a few bytes.
bool deflateWithZlib(std::string_view dictionary, std::string_view data, bool last, int level,
                     std::string& out);

// Deflate's stored blocks hold at most this many bytes each, after a five-byte head.
inline constexpr size_t kStoredBlockMax = 0xFFFF;
inline constexpr size_t kStoredHeadSize = 5;
// The head of a stored block of `n` bytes (at most kStoredBlockMax); `final` ends the stream.
void storedBlockHead(size_t n, bool final, char head[kStoredHeadSize]);
// Appends `data` as deflate's stored blocks, copied as they are; the last one ends the
// stream when `last`.
void storeChunk(std::string_view data, bool last, std::string& out);

// Whether `data` looks like bytes that do not compress (compressed media, archives, random
// data): samples from its start (and from its middle when it is large), deflated at the
// fastest level, barely shrink. Deflating such data costs as much time as any other and
// gains nothing, so it goes into deflate's stored blocks instead.
bool looksIncompressible(std::string_view data);

// The CRC-32 of `data`, continuing `crc` (0 to start).
uint32_t crc32Of(std::string_view data, uint32_t crc = 0);
// The CRC-32 of a followed by b, from the CRCs of both and b's length.
uint32_t crc32Join(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

}  // namespace tavu::zip
