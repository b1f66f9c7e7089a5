/*
 * Writes a zip archive front to back into a Sink, never going back over bytes already sent. Each
 * entry passes from a local header through deflate data to a record gathered in memory, and
 * finish() sends those records after the last entry. One state value enforces the order: whole
 * entries, beginFile and finish need an idle writer, and a file takes plain or packed data until
 * endFile. Output goes through emit, whose running offset supplies the positions stored in the
 * records. The first failure sticks, so later writing calls return false.
 */
#include "zip/zip_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "zip/deflate_chunk.h"

namespace tavu::zip {

namespace {

constexpr uint16_t kMethodDeflate = 8;
// The high byte names the system that made the entry, the low byte the format version: 0x0300 | 45
// gives 0x032D. Readers rely on it to find Unix mode bits in the external attributes.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr size_t kDeflateOut = 64 * 1024;  // deflate's output per call
// The final block that ends a raw deflate stream of pieces that each ended in a sync flush:
// a fixed-code block holding only its end code.
constexpr std::string_view kFinalBlock("\x03\x00", 2);

// Zip fields are little-endian, so 0x1234 is stored as 34 12, whatever the byte order of the host.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v & 0xFFFFFFFF));
  put32(s, static_cast<uint32_t>(v >> 32));
}
// The maximum itself is zip's mark for "look in the 64-bit field", so a value equal to it counts
// as too large as well.
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }
uint16_t clamp16(uint64_t v) { return v >= kMax16 ? kMax16 : static_cast<uint16_t>(v); }

struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};

// Local time, as zip readers show it; the format cannot say anything before 1980 or after
// 2107.
DosTime dosTime(time_t t) {
  tm lt{};
  // An unconvertible or too early time becomes midnight on 1 January 1980, since day and month
  // count from 1 and zeros would be no valid date.
  if (!localtime_r(&t, &lt) || lt.tm_year < 80) return {0, (1 << 5) | 1};
  if (lt.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  // Seconds are kept in steps of two to fit five bits: 13:45:30 gives 13<<11 | 45<<5 | 15 = 28079.
  return {static_cast<uint16_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2)),
          static_cast<uint16_t>(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday)};
}

// The exact modification time in UTC, beside the coarse local DOS time.
std::string timestampExtra(time_t mtime) {
  std::string x;
  // The field has 32 bits; a time outside them gets no extra field and leaves only the DOS time.
  if (mtime < 0 || static_cast<uint64_t>(mtime) > kMax32) return x;
  put16(x, 0x5455);
  // The length counts what follows it: one flag byte and four bytes of time.
  put16(x, 5);
  x += '\x01';
  put32(x, static_cast<uint32_t>(mtime));
  return x;
}

// The Unix mode fills the upper half and DOS bits the lower: a regular file with mode 0644 gives
// 0x81A40000. A directory adds 0x10, and a missing owner write bit adds read-only, 0x01.
uint32_t externalAttributes(mode_t mode) {
  uint32_t a = static_cast<uint32_t>(mode & 0xFFFF) << 16;
  if (S_ISDIR(mode)) a |= 0x10;
  if (!(mode & S_IWUSR)) a |= 0x01;
  return a;
}

}  // namespace

// One zlib stream serves all plain files of the archive; `ready` is set only after a successful
// init, so deflateEnd never sees an uninitialised stream.
struct ZipWriter::Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

ZipWriter::ZipWriter(Sink& sink, int level)
    : sink_(sink), level_(level), z_(std::make_unique<Deflater>()) {}

// Defined here because unique_ptr needs the complete Deflater to destroy it.
ZipWriter::~ZipWriter() = default;

// Keeps the first reason, as later errors are mostly its consequences, and returns false so that
// callers can return it directly.
bool ZipWriter::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  state_ = State::Failed;
  return false;
}

bool ZipWriter::emit(std::string_view data) {
  if (state_ == State::Failed) return false;
  if (data.empty()) return true;
  offset_ += data.size();
  if (!sink_.write(data)) return fail("the archive's output failed");
  return true;
}

bool ZipWriter::addDirectory(const EntryInfo& e) { return addWhole(e, {}); }

bool ZipWriter::addLink(const EntryInfo& e, std::string_view target) { return addWhole(e, target); }

bool ZipWriter::addWhole(const EntryInfo& e, std::string_view data) {
  if (state_ != State::Idle) return fail("zip writer: entry added out of order");
  std::string packed;
  if (!deflateWithZlib({}, data, true, level_, packed)) return fail("deflate failed");
  uint32_t crc = crc32Of(data);
  // Taken before the header is emitted: the central record must point at the header's first byte.
  uint64_t offset = offset_;
  localHeader(e, kFlagUtf8, crc, static_cast<uint32_t>(packed.size()),
              static_cast<uint32_t>(data.size()), false);
  if (!emit(packed)) return false;
  centralRecord(e, kFlagUtf8, crc, packed.size(), data.size(), offset, false);
  return state_ != State::Failed;
}

bool ZipWriter::beginFile(const EntryInfo& e, uint64_t sizeHint) {
  if (state_ != State::Idle) return fail("zip writer: file begun out of order");
  file_ = e;
  // Decided now because the header goes out before the real size is known.
  fileZip64_ = sizeHint >= kZip64FileSize;
  fileOffset_ = offset_;
  crc_ = 0;
  usize_ = 0;
  csize_ = 0;
  streamEnded_ = false;
  localHeader(e, kFlagUtf8 | kFlagDescriptor, 0, fileZip64_ ? kMax32 : 0, fileZip64_ ? kMax32 : 0,
              fileZip64_);
  if (state_ == State::Failed) return false;
  state_ = State::FileOpen;
  return true;
}

bool ZipWriter::writeFile(std::string_view data) {
  if (state_ == State::FileOpen) {
    if (!z_->ready) {
      // Negative window bits make zlib write raw deflate, without its own header and checksum, as
      // zip expects.
      if (deflateInit2(&z_->zs, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("deflate initialisation failed");
      z_->ready = true;
    } else if (deflateReset(&z_->zs) != Z_OK) {
      return fail("deflate reset failed");
    }
    state_ = State::FilePlain;
  }
  if (state_ != State::FilePlain) return fail("zip writer: plain data out of order");
  crc_ = crc32Of(data, crc_);
  usize_ += data.size();
  return deflatePiece(data, Z_NO_FLUSH);
}

bool ZipWriter::writeDeflated(std::string_view packed, uint32_t crc, uint64_t plainSize,
                              bool streamEnded) {
  if (state_ == State::FileOpen) state_ = State::FilePacked;
  if (state_ != State::FilePacked || streamEnded_)
    return fail("zip writer: deflated data out of order");
  // The first bytes set the CRC directly; later pieces are joined by length, without reading the
  // plain bytes again.
  crc_ = usize_ == 0 ? crc : crc32Join(crc_, crc, plainSize);
  usize_ += plainSize;
  csize_ += packed.size();
  streamEnded_ = streamEnded;
  return emit(packed);
}

bool ZipWriter::writeStored(std::string_view data, uint32_t crc, bool streamEnds) {
  if (state_ == State::FileOpen) state_ = State::FilePacked;
  if (state_ != State::FilePacked || streamEnded_)
    return fail("zip writer: stored data out of order");
  crc_ = usize_ == 0 ? crc : crc32Join(crc_, crc, data.size());
  usize_ += data.size();
  // Runs once even for empty data, so a header-only block can still end the stream. 100000 bytes
  // become blocks of 65535 and 34465, and only the second may be final.
  do {
    size_t n = std::min(data.size(), kStoredBlockMax);
    char head[kStoredHeadSize];
    storedBlockHead(n, streamEnds && n == data.size(), head);
    csize_ += kStoredHeadSize + n;
    if (!emit(std::string_view(head, kStoredHeadSize)) || !emit(data.substr(0, n))) return false;
    data.remove_prefix(n);
  } while (!data.empty());
  streamEnded_ = streamEnds;
  return true;
}

bool ZipWriter::deflatePiece(std::string_view data, int flush) {
  z_stream& zs = z_->zs;
  unsigned char out[kDeflateOut];
  do {
    size_t slice = std::min<size_t>(data.size(), UINT_MAX / 2);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(slice);
    data.remove_prefix(slice);
    // zlib counts input in 32 bits, so large data goes in slices; the requested flush applies only
    // to the last one, or Z_FINISH would end the stream early.
    const int f = data.empty() ? flush : Z_NO_FLUSH;
    int r;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      r = deflate(&zs, f);
      if (r == Z_STREAM_ERROR) return fail("deflate failed");
      size_t have = sizeof out - zs.avail_out;
      csize_ += have;
      // A full output buffer may mean zlib holds more, so it is called again until it leaves room.
      if (!emit(std::string_view(reinterpret_cast<const char*>(out), have))) return false;
    } while (zs.avail_out == 0);
    if (f == Z_FINISH && r != Z_STREAM_END) return fail("deflate did not finish");
  } while (!data.empty());
  return true;
}

bool ZipWriter::endFile() {
  switch (state_) {
    case State::FileOpen:  // no data at all: an empty deflate stream
      // Prepares the zlib stream and moves to FilePlain, so the finish below has a stream to end.
      if (!writeFile({})) return false;
      [[fallthrough]];
    case State::FilePlain:
      if (!deflatePiece({}, Z_FINISH)) return false;
      break;
    case State::FilePacked:
      if (!streamEnded_) {
        csize_ += kFinalBlock.size();
        if (!emit(kFinalBlock)) return false;
      }
      break;
    default:
      return fail("zip writer: file ended out of order");
  }

  std::string d;
  put32(d, 0x08074b50);
  put32(d, crc_);
  if (fileZip64_ || csize_ >= kMax32 || usize_ >= kMax32) {
    put64(d, csize_);
    put64(d, usize_);
  } else {
    put32(d, static_cast<uint32_t>(csize_));
    put32(d, static_cast<uint32_t>(usize_));
  }
  if (!emit(d)) return false;
  // Only reached once the descriptor is out; the record that follows goes to memory and cannot
  // fail the sink.
  state_ = State::Idle;
  centralRecord(file_, kFlagUtf8 | kFlagDescriptor, crc_, csize_, usize_, fileOffset_, fileZip64_);
  return true;
}

void ZipWriter::localHeader(const EntryInfo& e, uint16_t flags, uint32_t crc, uint32_t csize,
                            uint32_t usize, bool zip64) {
  DosTime t = dosTime(e.mtime);
  std::string extra = timestampExtra(e.mtime);
  if (zip64) {  // the real sizes follow in the descriptor
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, 0);
    put64(extra, 0);
  }
  std::string h;
  put32(h, 0x04034b50);
  put16(h, zip64 ? 45 : 20);
  put16(h, flags);
  put16(h, kMethodDeflate);
  put16(h, t.time);
  put16(h, t.date);
  put32(h, crc);
  put32(h, csize);
  put32(h, usize);
  put16(h, clamp16(e.name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  // Cut to the same limit as the length field above, so the two agree.
  h += e.name.substr(0, kMax16);
  h += extra;
  emit(h);
}

void ZipWriter::centralRecord(const EntryInfo& e, uint16_t flags, uint32_t crc, uint64_t csize,
                              uint64_t usize, uint64_t offset, bool zip64Local) {
  std::string wide;  // only the values that do not fit, in this order
  // The order is fixed by the format, plain size first, although the record's own fields put the
  // packed size first. A 5 GiB file packed to 1 GiB at offset 0 stores only its plain size here,
  // eight bytes.
  if (usize >= kMax32) put64(wide, usize);
  if (csize >= kMax32) put64(wide, csize);
  if (offset >= kMax32) put64(wide, offset);
  std::string extra;
  if (!wide.empty()) {
    put16(extra, 0x0001);
    put16(extra, static_cast<uint16_t>(wide.size()));
    extra += wide;
  }
  extra += timestampExtra(e.mtime);
  uint16_t version = (zip64Local || !wide.empty()) ? 45 : 20;
  DosTime t = dosTime(e.mtime);
  std::string& c = central_;
  put32(c, 0x02014b50);
  put16(c, kMadeByUnix | version);
  put16(c, version);
  put16(c, flags);
  put16(c, kMethodDeflate);
  put16(c, t.time);
  put16(c, t.date);
  put32(c, crc);
  put32(c, clamp32(csize));
  put32(c, clamp32(usize));
  put16(c, clamp16(e.name.size()));
  put16(c, static_cast<uint16_t>(extra.size()));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, externalAttributes(e.mode));
  put32(c, clamp32(offset));
  c += e.name.substr(0, kMax16);
  c += extra;
  ++entries_;
}

bool ZipWriter::finish() {
  if (state_ != State::Idle) return fail("zip writer: finished out of order");
  // Both values are taken before the directory is emitted and freed, which moves the offset and
  // empties the buffer.
  uint64_t cdOffset = offset_;
  uint64_t cdSize = central_.size();
  if (!emit(central_)) return false;
  std::string().swap(central_);
  std::string end;
  if (entries_ >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32) {
    uint64_t recordOffset = offset_;
    put32(end, 0x06064b50);
    // The record's size without its signature and this field: 2+2+4+4 bytes, then four 8-byte
    // values.
    put64(end, 44);
    put16(end, kMadeByUnix | 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, entries_);
    put64(end, entries_);
    put64(end, cdSize);
    put64(end, cdOffset);
    put32(end, 0x07064b50);
    put32(end, 0);
    // Lets a reader, who starts from the archive's end, find the 64-bit record.
    put64(end, recordOffset);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, clamp16(entries_));
  put16(end, clamp16(entries_));
  put32(end, clamp32(cdSize));
  put32(end, clamp32(cdOffset));
  put16(end, 0);
  if (!emit(end)) return false;
  state_ = State::Finished;
  return true;
}

}  // namespace tavu::zip
