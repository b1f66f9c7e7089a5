/*
 * Checks a zip archive strictly and returns its entries, or the first disagreement found. Walker
 * works backwards for the index and forwards for the data: the end records locate the central
 * directory, the directory yields the expected entries, and the local entries are then walked from
 * byte 0 and decoded. Each stage depends on members set by the one before, so their order is
 * fixed. Sizes and checksums computed from the data are compared with every place that states
 * them, and no gaps are accepted between entries, directory and end records.
 */
#include "zip_walk.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace tavutest {

namespace {

// Signatures are written as they read in little-endian order: the bytes "PK" 03 04 become
// 0x04034b50.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
// All ones is both the largest field value and the escape meaning that the real value stands in a
// zip64 record. A size of exactly 0xFFFFFFFF therefore needs zip64 as well.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
// With this flag set, the CRC and sizes follow the data in a descriptor instead of standing in the
// local header.
constexpr uint16_t kFlagDescriptor = 0x0008;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Little-endian fields out of a byte string, with a bounds check on every read.
class Fields {
 public:
  // Keeps a view, so the bytes must outlive this object.
  explicit Fields(std::string_view bytes) : b_(bytes) {}
  bool has(size_t n) const { return pos_ + n <= b_.size(); }
  // The caller must already know that width bytes remain, through has() or a read of exact length.
  // The first byte is the lowest: 16 00 gives 0x16, or 22.
  uint64_t get(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t(uint8_t(b_[pos_ + i])) << (8 * i);
    pos_ += width;
    return v;
  }
  uint16_t u16() { return uint16_t(get(2)); }
  uint32_t u32() { return uint32_t(get(4)); }
  uint64_t u64() { return get(8); }
  // The position advances by n even if fewer bytes were left, so has() belongs before a take of a
  // length that comes from the archive.
  std::string_view take(size_t n) {
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// The zip64 extended-information field among the extra fields, if there is one.
std::optional<std::string_view> zip64Field(std::string_view extra, std::string& fault) {
  Fields f(extra);
  // Each extra field is a 2-byte id, a 2-byte length and that many bytes. The first zip64 field
  // ends the search, so fields after it are not examined.
  while (f.has(4)) {
    uint16_t id = f.u16();
    uint16_t len = f.u16();
    if (!f.has(len)) {
      // An empty result alone means there is no zip64 field; callers must test fault to tell that
      // from a malformed one.
      fault = "extra field overruns its record";
      return std::nullopt;
    }
    std::string_view data = f.take(len);
    if (id == 0x0001) return data;
  }
  if (f.pos() != extra.size()) fault = "stray bytes after the extra fields";
  return std::nullopt;
}

// Tracks the file offset beside the stream, which lets walkEntry learn where an entry's data
// starts. Borrows the FILE, which the caller closes.
class Reader {
 public:
  explicit Reader(FILE* f) : f_(f) {}
  bool seek(uint64_t pos) {
    pos_ = pos;
    return fseeko(f_, off_t(pos), SEEK_SET) == 0;
  }
  // On a short read, out keeps the bytes that did arrive and the result is false.
  bool read(std::string& out, size_t n) {
    out.resize(n);
    size_t got = n ? std::fread(out.data(), 1, n, f_) : 0;
    pos_ += got;
    out.resize(got);
    return got == n;
  }
  // Up to n bytes; fewer only at the end of the file.
  size_t readSome(char* buf, size_t n) {
    size_t got = std::fread(buf, 1, n, f_);
    pos_ += got;
    return got;
  }
  uint64_t pos() const { return pos_; }

 private:
  FILE* f_;
  uint64_t pos_ = 0;
};

// The flags record which values came from the zip64 field, so that walkEntry can later check that
// exactly the ones too large for 32 bits did.
struct Central {
  WalkedEntry e;
  bool wideUsize = false, wideCsize = false, wideOffset = false;
};

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Good for one run, since run() moves the result out.
class Walker {
 public:
  Walker(FILE* f, uint64_t size, const WalkOptions& o) : r_(f), size_(size), opt_(o) {}

  ZipWalk run() {
    // Short-circuiting stops at the first failed stage. Entries that passed before a failure stay
    // in the result beside the error.
    if (!readEnd() || !readCentral() || !walkLocals()) {
      out_.ok = false;
      return std::move(out_);
    }
    out_.ok = true;
    return std::move(out_);
  }

 private:
  // Returns false so that a check can record its reason and leave in one statement.
  bool fail(std::string why) {
    out_.error = std::move(why);
    return false;
  }
  // Takes the name from central_, so it is usable only once the directory has been read.
  bool failEntry(size_t i, const std::string& why) {
    return fail("entry " + std::to_string(i) + " '" + central_[i].e.name + "': " + why);
  }

  bool readEnd() {
    // The end record has 22 fixed bytes and a comment of at most 65535, so it must begin within
    // this tail.
    const uint64_t tail = std::min<uint64_t>(size_, 22 + kMax16);
    std::string t;
    if (!r_.seek(size_ - tail) || !r_.read(t, tail)) return fail("cannot read the end of the file");
    // The end record is the last one whose comment reaches exactly to the end of the file.
    std::optional<size_t> at;
    // Starts at the last position that leaves room for 22 bytes and goes down to 0. A tail of
    // exactly 22 bytes gives one try, at 0.
    for (size_t i = t.size() >= 22 ? t.size() - 22 + 1 : 0; i-- > 0;) {
      Fields f(std::string_view(t).substr(i));
      if (f.u32() != kEndSig) continue;
      // Skips from just after the signature to the comment length at offset 20. Requiring the
      // comment to reach the end keeps a stray signature from being taken for the record.
      f.take(16);
      if (i + 22 + f.u16() == t.size()) {
        at = i;
        break;
      }
    }
    if (!at) return fail("no end of central directory record");
    // Turns the tail index into a file offset: for 100000 bytes without a comment the tail is
    // 65557, the index 65535, and the offset 34443 + 65535 = 99978.
    endOffset_ = size_ - tail + *at;
    Fields f(std::string_view(t).substr(*at + 4));
    uint16_t disk = f.u16(), cdDisk = f.u16(), here = f.u16(), total = f.u16();
    uint32_t cdSize = f.u32(), cdOffset = f.u32();
    if (disk != 0 || cdDisk != 0 || here != total) return fail("multi-disk end record");
    count_ = total;
    cdSize_ = cdSize;
    cdOffset_ = cdOffset;
    // Without zip64 the directory must end at this record; otherwise the bound moves to the zip64
    // end record below.
    cdEnd_ = endOffset_;

    std::string loc;
    // The locator has a fixed 20 bytes directly before the end record, so its signature is looked
    // for at that one place.
    bool hasLocator = endOffset_ >= 20 && r_.seek(endOffset_ - 20) && r_.read(loc, 20) &&
                      Fields(loc).u32() == kLocator64Sig;
    bool needs64 = total == kMax16 || cdSize == kMax32 || cdOffset == kMax32;
    // A missing locator is an error only when some value is escaped. A locator that is present is
    // checked in full even if nothing needed it.
    if (!hasLocator) {
      if (needs64) return fail("end record needs zip64 records that are missing");
      return true;
    }
    out_.zip64End = true;
    Fields l(loc);
    l.u32();
    if (l.u32() != 0) return fail("zip64 locator names another disk");
    uint64_t recordAt = l.u64();
    if (l.u32() != 1) return fail("zip64 locator: more than one disk");
    std::string rec;
    // The 56 fixed bytes must fit before the locator.
    if (recordAt + 56 > endOffset_ - 20 || !r_.seek(recordAt) || !r_.read(rec, 56))
      return fail("zip64 end record out of bounds");
    Fields z(rec);
    if (z.u32() != kEnd64Sig) return fail("zip64 end record signature");
    uint64_t recSize = z.u64();
    // The stated size leaves out the 12 bytes of signature and size field. A record without
    // extensible data states 44, and 12 + 44 = 56.
    if (recordAt + 12 + recSize != endOffset_ - 20)
      return fail("zip64 end record does not reach the locator");
    z.u16();
    z.u16();
    if (z.u32() != 0 || z.u32() != 0) return fail("zip64 end record names another disk");
    uint64_t here64 = z.u64(), total64 = z.u64();
    uint64_t cdSize64 = z.u64(), cdOffset64 = z.u64();
    if (here64 != total64) return fail("zip64 end record: entry counts differ");
    // A 32-bit value that is not the escape must agree with the 64-bit one.
    if ((total != kMax16 && total != total64) || (cdSize != kMax32 && cdSize != cdSize64) ||
        (cdOffset != kMax32 && cdOffset != cdOffset64))
      return fail("end record and zip64 end record disagree");
    // From here on the 64-bit values replace the short ones, which may be mere escapes.
    count_ = total64;
    cdSize_ = cdSize64;
    cdOffset_ = cdOffset64;
    cdEnd_ = recordAt;
    return true;
  }

  bool readCentral() {
    // Rules out a gap or overlap between the directory and the records after it.
    if (cdOffset_ + cdSize_ != cdEnd_)
      return fail("central directory does not end where the end records begin");
    std::string cd;
    if (!r_.seek(cdOffset_) || !r_.read(cd, cdSize_)) return fail("cannot read central directory");
    Fields f(cd);
    for (uint64_t i = 0; i < count_; ++i) {
      // 46 is the fixed part of a central record; name, extra fields and comment follow.
      if (!f.has(46) || f.u32() != kCentralSig)
        return fail("central record " + std::to_string(i) + " missing");
      Central c;
      uint16_t madeBy = f.u16();
      f.u16();  // version needed
      c.e.flags = f.u16();
      c.e.method = f.u16();
      f.u32();  // time and date
      c.e.crc = f.u32();
      uint32_t csize = f.u32(), usize = f.u32();
      uint16_t nameLen = f.u16(), extraLen = f.u16(), commentLen = f.u16();
      f.u16();  // disk
      f.u16();  // internal attributes
      uint32_t external = f.u32();
      uint32_t offset = f.u32();
      // The three lengths come from the archive, so they are checked together before any of those
      // parts is taken.
      if (!f.has(size_t(nameLen) + extraLen + commentLen))
        return fail("central record " + std::to_string(i) + " overruns the directory");
      c.e.name = std::string(f.take(nameLen));
      std::string_view extra = f.take(extraLen);
      f.take(commentLen);
      // A high byte of 3 marks a Unix host, for which the upper 16 bits of the external attributes
      // hold the file mode. Otherwise mode keeps its default.
      if ((madeBy >> 8) == 3) c.e.mode = external >> 16;
      std::string fault;
      std::optional<std::string_view> wide = zip64Field(extra, fault);
      if (!fault.empty()) return fail("central record '" + c.e.name + "': " + fault);
      // With no zip64 field this is empty, so an escaped value fails in widen for lack of bytes.
      Fields w(wide.value_or(std::string_view{}));
      // Only the escaped values are present, in this order.
      auto widen = [&](uint32_t v, uint64_t& dst, bool& used) {
        // A plain value uses nothing from the field. With an escaped size, a compressed size of
        // 1000 and an offset of 0, the field holds just 8 bytes and only the size is read from it.
        if (v != kMax32) {
          dst = v;
          return true;
        }
        if (!w.has(8)) return false;
        dst = w.u64();
        used = true;
        return true;
      };
      // The calls must stay in this order, because each one consumes the next 8 bytes of the same
      // field.
      if (!widen(usize, c.e.size, c.wideUsize) || !widen(csize, c.e.compressedSize, c.wideCsize) ||
          !widen(offset, c.e.offset, c.wideOffset))
        return fail("central record '" + c.e.name + "': escaped size without its zip64 value");
      if (wide && w.has(1)) return fail("central record '" + c.e.name + "': zip64 field too long");
      central_.push_back(std::move(c));
    }
    // The entry count and the directory's byte size must tell the same story.
    if (f.pos() != cd.size()) return fail("bytes left over after the central directory");
    return true;
  }

  bool walkLocals() {
    // The first local header must stand at byte 0, and each later one exactly where the previous
    // entry ended, in directory order.
    uint64_t pos = 0;
    for (size_t i = 0; i < central_.size(); ++i) {
      WalkedEntry& c = central_[i].e;
      if (c.offset != pos)
        return failEntry(i, "central offset " + std::to_string(c.offset) + ", local header at " +
                                std::to_string(pos));
      // On success this moves pos past the entry, including any descriptor, and leaves the kept
      // content in data_.
      if (!walkEntry(i, pos)) return false;
      out_.entries.push_back(c);
      out_.entries.back().data = std::move(data_);
      // A moved-from string has unspecified content, and the next entry appends to this one.
      data_.clear();
    }
    // Also covers the archive without entries, whose directory must then start at 0.
    if (pos != cdOffset_)
      return fail("central directory at " + std::to_string(cdOffset_) + ", entries end at " +
                  std::to_string(pos));
    return true;
  }

  // Takes pos as the start of the local header. The header is compared with the central record
  // first, then the data is decoded, and only then are the stated sizes and CRC held against what
  // was measured.
  bool walkEntry(size_t i, uint64_t& pos) {
    WalkedEntry& c = central_[i].e;
    std::string h;
    if (!r_.seek(pos) || !r_.read(h, 30)) return failEntry(i, "local header cut short");
    Fields f(h);
    if (f.u32() != kLocalSig) return failEntry(i, "local header signature");
    f.u16();
    uint16_t flags = f.u16(), method = f.u16();
    f.u32();
    uint32_t crc = f.u32(), csize32 = f.u32(), usize32 = f.u32();
    uint16_t nameLen = f.u16(), extraLen = f.u16();
    std::string name, extra;
    if (!r_.read(name, nameLen) || !r_.read(extra, extraLen))
      return failEntry(i, "local name or extra cut short");
    if (name != c.name) return failEntry(i, "local name '" + name + "'");
    if (flags != c.flags) return failEntry(i, "local flags differ from central flags");
    if (method != c.method) return failEntry(i, "local method differs from central method");
    // Only stored (0) and deflated (8) data can be decoded here.
    if (method != 0 && method != 8) return failEntry(i, "method " + std::to_string(method));

    std::string fault;
    std::optional<std::string_view> wide = zip64Field(extra, fault);
    if (!fault.empty()) return failEntry(i, "local " + fault);
    uint64_t csize = csize32, usize = usize32;
    if (wide) {
      // A local zip64 field holds both sizes, the plain one first.
      if (wide->size() < 16 || csize32 != kMax32 || usize32 != kMax32)
        return failEntry(i, "local zip64 field without both escaped sizes");
      Fields w(*wide);
      // Replaces the escapes with the real sizes. In a descriptor entry these must be zero too,
      // which the check below then tests on the widened values.
      usize = w.u64();
      csize = w.u64();
      c.zip64Local = true;
    } else if (csize32 == kMax32 || usize32 == kMax32) {
      return failEntry(i, "local size escaped without a zip64 field");
    }
    const bool descriptor = flags & kFlagDescriptor;
    if (descriptor) {
      // The values follow the data; what stands here must be zero.
      if (crc != 0 || csize != 0 || usize != 0)
        return failEntry(i, "local header of a descriptor entry holds values");
    } else if (crc != c.crc || csize != c.compressedSize || usize != c.size) {
      return failEntry(i, "local CRC or sizes differ from the central record");
    }

    // The reader has just passed the header, name and extra fields, so it stands on the first data
    // byte.
    uint64_t dataStart = r_.pos();
    uint64_t consumed = 0, produced = 0;
    uint32_t dataCrc = 0;
    if (method == 8) {
      if (!inflateEntry(i, dataStart, consumed, produced, dataCrc)) return false;
    } else {
      // Stored data has no end of its own: its length is the central record's.
      consumed = produced = c.compressedSize;
      if (!storedEntry(i, dataStart, consumed, dataCrc)) return false;
    }
    // Uses the measured length, not a stated one. The reader itself may be further on, as
    // inflation reads ahead in blocks, hence the seek before the descriptor is read.
    pos = dataStart + consumed;

    uint32_t dCrc = crc;
    uint64_t dCsize = csize, dUsize = usize;
    if (descriptor) {
      std::string d;
      if (!r_.seek(pos) || !r_.read(d, 4)) return failEntry(i, "descriptor cut short");
      pos += 4;
      uint32_t first = Fields(d).u32();
      // The descriptor's signature is optional, so the first word is either that or already the
      // CRC.
      if (first == kDescriptorSig) {
        if (!r_.read(d, 4)) return failEntry(i, "descriptor cut short");
        pos += 4;
        first = Fields(d).u32();
      }
      dCrc = first;
      // 64-bit sizes exactly when the local header announced zip64.
      int width = c.zip64Local ? 8 : 4;
      // After the CRC come two sizes of this width, so a descriptor with signature takes 16 bytes,
      // or 24 with zip64.
      if (!r_.read(d, 2 * width)) return failEntry(i, "descriptor cut short");
      pos += 2 * width;
      Fields s(d);
      // The compressed size comes first here, the reverse of the zip64 extra field.
      dCsize = s.get(width);
      dUsize = s.get(width);
      c.descriptor64 = width == 8;
      if (!c.zip64Local && (consumed >= kMax32 || produced >= kMax32))
        return failEntry(i, "over 4 GiB without a zip64 local header");
    }
    if (dCrc != dataCrc)
      return failEntry(i, std::string(descriptor ? "descriptor" : "local") + " CRC " + hex32(dCrc) +
                              ", data CRC " + hex32(dataCrc));
    if (dCsize != consumed)
      return failEntry(i, std::string(descriptor ? "descriptor" : "local") + " compressed size " +
                              std::to_string(dCsize) + ", data holds " + std::to_string(consumed));
    if (dUsize != produced)
      return failEntry(i, std::string(descriptor ? "descriptor" : "local") + " size " +
                              std::to_string(dUsize) + ", data inflates to " +
                              std::to_string(produced));
    // For a descriptor entry this is the first comparison of the central values with the data; for
    // others the local header already had to equal them.
    if (c.crc != dataCrc) return failEntry(i, "central CRC " + hex32(c.crc));
    if (c.compressedSize != consumed || c.size != produced)
      return failEntry(i, "central sizes differ from the data");
    // The central directory needs its zip64 values exactly where a size does not fit.
    if ((c.size >= kMax32) != central_[i].wideUsize ||
        (c.compressedSize >= kMax32) != central_[i].wideCsize ||
        (c.offset >= kMax32) != central_[i].wideOffset)
      return failEntry(i, "central zip64 values where none are needed, or missing");
    return true;
  }

  // Content above the limit is still decoded and checked, but the entry's data stays empty.
  void keep(const char* p, size_t n) {
    if (keeping_) data_.append(p, n);
  }

  bool inflateEntry(size_t i, uint64_t start, uint64_t& consumed, uint64_t& produced,
                    uint32_t& crc) {
    z_stream zs{};
    // Negative window bits select raw deflate, as zip entries carry no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("inflateInit2");
    // Frees the inflate state on each of the returns below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    // Decided from the central record's size, because the true size is not known until decoding
    // ends.
    keeping_ = central_[i].e.size <= opt_.keepDataUpTo;
    crc = uint32_t(crc32(0, nullptr, 0));
    std::string in(1 << 16, '\0');
    std::string out(1 << 18, '\0');
    if (!r_.seek(start)) return failEntry(i, "seek");
    int rc = Z_OK;
    do {
      // Refills only once the input is used up, since inflate may stop early on a full output
      // buffer with input still pending.
      if (zs.avail_in == 0) {
        size_t got = r_.readSome(in.data(), in.size());
        if (got == 0) return failEntry(i, "deflate stream runs past the end of the file");
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = uInt(got);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = uInt(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return failEntry(i, std::string("bad deflate data: ") + (zs.msg ? zs.msg : "?"));
      size_t have = out.size() - zs.avail_out;
      // Z_BUF_ERROR by itself just means that more input is needed, and the next round supplies
      // it. With input left and an empty output buffer, another round would change nothing.
      if (rc == Z_BUF_ERROR && have == 0 && zs.avail_in > 0)
        return failEntry(i, "deflate stream makes no progress");
      // Must happen before the next round overwrites the output buffer.
      crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(out.data()), have));
      keep(out.data(), have);
    } while (rc != Z_STREAM_END);
    // total_in counts just the bytes belonging to the stream. If a 1000-byte stream sits at the
    // front of a 65536-byte block, consumed is 1000 and the next structure is found correctly.
    consumed = zs.total_in;
    produced = zs.total_out;
    return true;
  }

  // An empty entry skips the loop and keeps the initial CRC of 0.
  bool storedEntry(size_t i, uint64_t start, uint64_t n, uint32_t& crc) {
    keeping_ = n <= opt_.keepDataUpTo;
    crc = uint32_t(crc32(0, nullptr, 0));
    if (!r_.seek(start)) return failEntry(i, "seek");
    std::string buf(1 << 16, '\0');
    while (n > 0) {
      // Capped at the bytes still due, so following records are not taken for data: 150000 bytes
      // are read as at most 65536, 65536 and 18928.
      size_t got = r_.readSome(buf.data(), std::min<uint64_t>(n, buf.size()));
      if (got == 0) return failEntry(i, "stored data cut short");
      crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), got));
      keep(buf.data(), got);
      n -= got;
    }
    return true;
  }

  Reader r_;
  uint64_t size_;
  WalkOptions opt_;
  ZipWalk out_;
  // Filled by readCentral; walkEntry then adds what it learns from the local header and descriptor
  // before the entry is copied to the result.
  std::vector<Central> central_;
  uint64_t count_ = 0, cdSize_ = 0, cdOffset_ = 0, cdEnd_ = 0, endOffset_ = 0;
  // Holds the content of the entry being walked, and keeping_ says whether it is collected at all.
  std::string data_;
  bool keeping_ = false;
};

}  // namespace

ZipWalk walkZip(const std::string& path, const WalkOptions& options) {
  // Owns the file for the whole walk and closes it on every return; Walker only borrows it.
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return {false, "cannot open " + path, {}, false};
  if (fseeko(f.get(), 0, SEEK_END) != 0) return {false, "cannot seek " + path, {}, false};
  off_t size = ftello(f.get());
  // 22 bytes is the smallest end record. A failed ftello gives -1 and is turned away here too,
  // before the conversion to unsigned.
  if (size < 22) return {false, "too short for an archive", {}, false};
  return Walker(f.get(), uint64_t(size), options).run();
}

}  // namespace tavutest
