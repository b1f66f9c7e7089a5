#pragma once
// A strict reader of zip archives for tests. It walks the file the way a streaming reader
// does (local header, data, data descriptor, next local header, ...) and checks every entry
// against the central directory: name, flags, method, CRC-32 and both sizes in the local
// header (or in the descriptor that follows the data), zip64 extra fields and 64-bit
// descriptors included. Readers that only trust the central directory never look at
// descriptors, so an archive with a wrong descriptor passes them.
#include <cstdint>
#include <string>
#include <vector>

namespace tavutest {

struct WalkedEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t offset = 0;        // of the local header
  bool zip64Local = false;    // the local header carries a zip64 extra field
  bool descriptor64 = false;  // the descriptor holds 64-bit sizes
  uint32_t mode = 0;          // Unix mode from the external attributes
  std::string data;           // only while the walk keeps data (see WalkOptions)
};

struct WalkOptions {
  // Entries larger than this are checked but their data is not kept.
  uint64_t keepDataUpTo = 64ull << 20;
};

struct ZipWalk {
  bool ok = false;
  std::string error;  // the first fault found, naming the entry
  std::vector<WalkedEntry> entries;
  bool zip64End = false;  // the archive ends with zip64 end records
};

ZipWalk walkZip(const std::string& path, const WalkOptions& options = {});

}  // namespace tavutest
