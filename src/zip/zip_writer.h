#pragma once
// A streaming zip encoder. It only ever appends: a file's CRC and sizes follow its data in a
// data descriptor instead of being patched into its local header, so every byte handed to
// the sink is final and can be sent on at once. It knows nothing of paths or transports: the
// caller names the entries and decides where the bytes go.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tavu::zip {

// Where the archive's bytes go, in order. false stops the archive.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// What an entry records of its file.
struct EntryInfo {
  std::string name;  // "/"-separated, relative; a directory's name ends with "/"
  time_t mtime = 0;
  mode_t mode = 0;  // type and permission bits, as stat reports them
};

// General-purpose flags: every name is UTF-8; files also carry a data descriptor.
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint16_t kFlagDescriptor = 0x0008;
inline constexpr int kDefaultLevel = -1;  // zlib's default compression level

class ZipWriter {
 public:
  explicit ZipWriter(Sink& sink, int level = kDefaultLevel);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Entries whose whole data is at hand: sizes and CRC go into the local header.
  bool addDirectory(const EntryInfo& e);
  // The link itself, its target text as data; never what it points to.
  bool addLink(const EntryInfo& e, std::string_view target);

  // A file is written as begin, any number of writes, end. `sizeHint` (the size stat gave)
  // decides whether the entry is made for 64-bit sizes from the start; the real sizes are
  // whatever was written.
  bool beginFile(const EntryInfo& e, uint64_t sizeHint);
  // Plain data, deflated here.
  bool writeFile(std::string_view data);
  // Data deflated elsewhere: `packed` continues one raw deflate stream (see
  // deflate_chunk.h), made of `plainSize` bytes whose CRC-32 is `crc`. A file takes either
  // plain or packed writes, never both. The stream's final block is added by endFile when
  // the pieces did not end it themselves (`streamEnded`).
  bool writeDeflated(std::string_view packed, uint32_t crc, uint64_t plainSize, bool streamEnded);
  // Plain data that continues the same stream as deflate's stored blocks, handed to the
  // sink as it is (no copy of it is made here); `crc` is its CRC-32. The last block ends
  // the stream when `streamEnds`. Takes turns with writeDeflated in any order.
  bool writeStored(std::string_view data, uint32_t crc, bool streamEnds);
  bool endFile();

  // The central directory and the end records; nothing can follow.
  bool finish();

  uint64_t bytesOut() const { return offset_; }
  uint64_t entries() const { return entries_; }
  // Why the last call failed; empty while all is well.
  const std::string& error() const { return error_; }

  // Files at least this large get 64-bit sizes in their local header: smaller ones cannot
  // deflate to 4 GiB or more.
  static constexpr uint64_t kZip64FileSize = 0xFF000000;

 private:
  enum class State { Idle, FilePlain, FilePacked, FileOpen, Finished, Failed };

  bool fail(std::string why);
  bool emit(std::string_view data);
  bool addWhole(const EntryInfo& e, std::string_view data);
  bool deflatePiece(std::string_view data, int flush);
  void localHeader(const EntryInfo& e, uint16_t flags, uint32_t crc, uint32_t csize, uint32_t usize,
                   bool zip64);
  void centralRecord(const EntryInfo& e, uint16_t flags, uint32_t crc, uint64_t csize,
                     uint64_t usize, uint64_t offset, bool zip64Local);

  struct Deflater;  // zlib's stream, kept out of this header

  Sink& sink_;
  int level_;
  std::unique_ptr<Deflater> z_;
  State state_ = State::Idle;
  std::string central_;
  uint64_t entries_ = 0;
  uint64_t offset_ = 0;

  // The file being written.
  EntryInfo file_;
  uint64_t fileOffset_ = 0;
  bool fileZip64_ = false;
  uint32_t crc_ = 0;
  uint64_t usize_ = 0;
  uint64_t csize_ = 0;
  bool streamEnded_ = false;

  std::string error_;
};

}  // namespace tavu::zip
