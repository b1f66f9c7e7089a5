// The streaming zip encoder, read back by two real zip readers (Python's zipfile and
// Info-ZIP's unzip) and by the tests' own streaming walk, which checks every local header
// and data descriptor against the central directory, over small archives built entry by
// entry.
#include "zip/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "zip/deflate_chunk.h"
#include "zip/parallel_deflate.h"
#include "zip_walk.h"

using tavu::zip::EntryInfo;
using tavu::zip::ZipWriter;
using tavutest::TempDir;

namespace {

// Keeps the archive in memory and can play a full disk. The limit is on the total, and a write
// that would pass it is refused whole: with a limit of 40 and 34 bytes held, a write of 6 goes in
// and one of 7 adds nothing. So `out` never grows past the limit, which the failing-output test
// relies on.
class StringSink : public tavu::zip::Sink {
 public:
  explicit StringSink(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  bool write(std::string_view bytes) override {
    if (out.size() + bytes.size() > failAfter_) return false;
    out.append(bytes);
    return true;
  }
  std::string out;

 private:
  size_t failAfter_;
};

// Every entry: name, central and local flags, method, Unix mode, data (reading it checks
// the CRC and the sizes).
const char* kListScript = R"PY(
import struct, sys, zipfile
out = sys.stdout.buffer
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:
    for i in z.infolist():
        data = z.read(i)
        raw.seek(i.header_offset)
        sig, _, lflags, lmethod = struct.unpack('<IHHH', raw.read(10))
        assert sig == 0x04034b50
        out.write(b'%s\t%x\t%x\t%d\t%o\t%s\n' % (
            i.filename.encode('utf-8'), i.flag_bits, lflags, lmethod,
            i.external_attr >> 16, data.hex().encode()))
)PY";

// A status of -1 stands for a command that could not be started or did not exit by itself, such as
// one killed by a signal, so comparing with 0 covers these cases too.
struct Command {
  int status = -1;
  std::string out;
};

// Runs the command through the shell with stderr joined to stdout, so a failing reader's message
// ends up in `out` and can be shown by the test. The pipe is read to its end before pclose; a
// child with much output would otherwise not get to finish writing it.
Command run(const std::string& cmd) {
  Command r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// A xorshift generator: the same seed gives the same bytes on each run, so a failure can be
// repeated. The state must not be 0, since the shifts would keep it there and the "noise" would be
// all zeros; the added 1 gives seed 0 a usable start. The bytes have no pattern that deflate could
// shorten.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

// Text that compresses very well: the lines repeat after 97 of them, 2,221 bytes, far inside
// deflate's 32 KiB window. The result is cut to exactly n bytes, so the last line may be
// incomplete, and n = 0 gives an empty string.
std::string text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "entry " + std::to_string(i % 97) + " of the folder\n";
  s.resize(n);
  return s;
}

// Deflates `data` in pieces of `pieceSize` the way the producer does, each with the bytes
// before it as dictionary; the last piece ends the stream only when `endStream`.
bool writePacked(ZipWriter& w, const std::string& data, size_t pieceSize, bool endStream) {
  size_t at = 0;
  // The body runs once even for empty data: n is 0, 0 + 0 == 0 makes that piece the last one, and
  // the writer still gets a piece that can end the stream. A plain while loop would write nothing
  // for an empty file.
  do {
    size_t n = std::min(pieceSize, data.size() - at);
    bool last = at + n == data.size();
    std::string packed;
    std::string_view dict = std::string_view(data).substr(0, at);
    std::string_view piece = std::string_view(data).substr(at, n);
    // The compressor and the writer must be told the same thing about the end. If only one of them
    // took the piece as final, the stream would lack its final block or carry on after it.
    if (!tavu::zip::deflateChunk(dict, piece, last && endStream, tavu::zip::kDefaultLevel, packed))
      return false;
    // The CRC and n describe the plain bytes, not the packed ones, because the entry records the
    // checksum and size of the file's contents.
    if (!w.writeDeflated(packed, tavu::zip::crc32Of(piece), n, last && endStream)) return false;
    at += n;
  } while (at < data.size());
  return true;
}

// One entry as a reader should return it: the mode holds the file type bits as well as the
// permissions, and for a link the data is its target.
struct Expected {
  std::string name;
  mode_t mode;
  std::string data;
};

// What both readers make of the archive: nullopt when either refuses it.
std::optional<std::vector<Expected>> readBack(const std::string& zip, std::string& why) {
  TempDir work;
  std::string path = work.write("a.zip", zip);
  std::string script = work.write("list.py", kListScript);
  // The UTF-8 locale lets unzip handle names that are not ASCII whatever the locale of the machine
  // running the tests.
  Command t = run("LC_ALL=C.UTF-8 unzip -t '" + path + "'");
  if (t.status != 0) {
    why = "unzip -t: " + t.out;
    return std::nullopt;
  }
  Command py = run("python3 '" + script + "' '" + path + "'");
  if (py.status != 0) {
    why = "python: " + py.out;
    return std::nullopt;
  }
  // The script prints one line of six tab-separated fields for an entry, so names used in these
  // tests must hold no tab or newline. The directory "sub/" comes out as its name, 800, 800, 8,
  // 40755 and an empty field.
  std::vector<Expected> entries;
  size_t start = 0;
  while (start < py.out.size()) {
    size_t end = py.out.find('\n', start);
    std::string line = py.out.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
      size_t tab = line.find('\t', s);
      // After the last tab the length is npos, which takes the rest of the line. An entry without
      // data thus still yields its sixth, empty field and passes the count below.
      f.push_back(line.substr(s, tab == std::string::npos ? tab : tab - s));
      if (tab == std::string::npos) break;
      s = tab + 1;
    }
    if (f.size() != 6) {
      why = "unexpected line: " + line;
      return std::nullopt;
    }
    unsigned central = std::stoul(f[1], nullptr, 16), local = std::stoul(f[2], nullptr, 16);
    bool dir = f[0].ends_with("/");
    // The type is compared under the whole mask, as S_IFLNK (0120000) contains the bit of S_IFREG
    // (0100000) and testing single bits would mix them up.
    bool link = (std::stoul(f[4], nullptr, 8) & S_IFMT) == S_IFLNK;
    // 0x800 marks the name as UTF-8 and 0x008 announces a data descriptor behind the data. Files
    // are written before their CRC and packed size are known and need the descriptor; directories
    // and links must not have one. Both headers have to carry the same flags, and the local one
    // has to name deflate, method 8.
    unsigned want = (dir || link) ? 0x800u : 0x808u;
    if (central != want || local != want || f[3] != "8") {
      why = "flags or method of " + f[0] + ": " + line;
      return std::nullopt;
    }
    std::string data;
    // Two hex digits make one byte, so "6f6b" becomes "ok". The script sends hex because raw file
    // data could contain the tabs and newlines that separate its fields.
    for (size_t i = 0; i + 1 < f[5].size(); i += 2)
      data += static_cast<char>(std::stoi(f[5].substr(i, 2), nullptr, 16));
    entries.push_back({f[0], static_cast<mode_t>(std::stoul(f[4], nullptr, 8)), data});
  }
  // The streaming walk must see the very entries the central directory gives.
  tavutest::ZipWalk walk = tavutest::walkZip(path);
  if (!walk.ok) {
    why = "streaming walk: " + walk.error;
    return std::nullopt;
  }
  // The counts must agree before the loop below pairs the two lists by index.
  if (walk.entries.size() != entries.size()) {
    why = "streaming walk: " + std::to_string(walk.entries.size()) + " entries";
    return std::nullopt;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const tavutest::WalkedEntry& e = walk.entries[i];
    if (e.name != entries[i].name || e.mode != entries[i].mode || e.data != entries[i].data) {
      why = "streaming walk differs at " + entries[i].name;
      return std::nullopt;
    }
  }
  return entries;
}

// Byte offsets of every occurrence of a four-byte signature.
std::vector<size_t> signatures(const std::string& zip, uint32_t sig) {
  // Zip stores numbers with the low byte first, so 0x08074b50 is searched for as 50 4B 07 08. The
  // search knows nothing of the archive's structure and would also report these bytes inside
  // compressed data, so callers that index the result should check its length first.
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((sig >> (8 * i)) & 0xFF);
  std::vector<size_t> at;
  for (size_t p = zip.find(s); p != std::string::npos; p = zip.find(s, p + 1)) at.push_back(p);
  return at;
}

// Overwrites four bytes in place, low byte first. The archive keeps its length, so offsets found
// earlier stay valid; at + 4 must not pass the end.
void put32At(std::string& zip, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get32At(const std::string& zip, size_t at) {
  uint32_t v = 0;
  // Going through uint8_t keeps a byte such as 0xFF from being sign-extended over the higher
  // bytes, and widening to uint32_t before the shift keeps the top byte from overflowing an int.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(zip[at + i])) << (8 * i);
  return v;
}

// The type bits belong to these modes: they are stored with the permissions in the upper 16 bits
// of the external attributes, and readBack expects the same value back.
constexpr mode_t kDir = S_IFDIR | 0755;
constexpr mode_t kFile = S_IFREG | 0644;
constexpr mode_t kLink = S_IFLNK | 0777;
const std::string kChinese = "\xE4\xB8\xAD\xE6\x96\x87/\xE5\x90\x8D.txt";

// `build` makes the calls for the entries and returns false at the first one refused. It leaves
// finish() to the test, and `entries` must be in the order written, since the results are compared
// by index.
struct Case {
  std::string title;
  std::function<bool(ZipWriter&)> build;
  std::vector<Expected> entries;
};

}  // namespace

TEST(ZipWriter, ArchivesReadBackByBothReaders) {
  const std::string big = noise(700 * 1024 + 3, 4);
  const std::string notes = text(300 * 1024 + 17);
  auto info = [](const std::string& name, mode_t mode) {
    return EntryInfo{name, 1700000000, mode};
  };

  const std::vector<Case> cases = {
      {"no entries", [](ZipWriter&) { return true; }, {}},
      {"directories and a link",
       [&](ZipWriter& w) {
         // Directory names carry their own trailing slash, by which readBack tells them from
         // files. The link's target is just the entry's data and need not exist.
         return w.addDirectory(info("sub/", kDir)) && w.addDirectory(info("sub/empty/", kDir)) &&
                w.addLink(info("sub/link", kLink), "../outside");
       },
       {{"sub/", kDir, ""}, {"sub/empty/", kDir, ""}, {"sub/link", kLink, "../outside"}}},
      {"file written plain in pieces",
       [&](ZipWriter& w) {
         return w.beginFile(info("a.bin", kFile), big.size()) &&
                w.writeFile(std::string_view(big).substr(0, 1000)) &&
                w.writeFile(std::string_view(big).substr(1000)) && w.endFile();
       },
       {{"a.bin", kFile, big}}},
      {"empty files, plain and packed",
       [&](ZipWriter& w) {
         // The first file gets no data call at all, so endFile alone has to produce a valid empty
         // stream; the second gets an empty piece that already ends it.
         return w.beginFile(info("none.txt", kFile), 0) && w.endFile() &&
                w.beginFile(info("packed.txt", kFile), 0) && writePacked(w, "", 10, true) &&
                w.endFile();
       },
       {{"none.txt", kFile, ""}, {"packed.txt", kFile, ""}}},
      {"packed pieces with dictionaries, stream ended by the last piece",
       [&](ZipWriter& w) {
         // 307,217 bytes in pieces of 65,536 make five, the last of 45,073 bytes. Only that one is
         // marked as final.
         return w.beginFile(info("notes.txt", kFile), notes.size()) &&
                writePacked(w, notes, 64 * 1024, true) && w.endFile();
       },
       {{"notes.txt", kFile, notes}}},
      {"packed pieces, stream ended by the writer",
       [&](ZipWriter& w) {
         // 716,803 bytes give seven pieces of 102,400 and one of 3. None is marked as final, so
         // endFile must close the stream, here for a file of many pieces and for one of a single
         // piece.
         return w.beginFile(info("big.bin", kFile), big.size()) &&
                writePacked(w, big, 100 * 1024, false) && w.endFile() &&
                w.beginFile(info("one.txt", kFile), 5) && writePacked(w, "hello", 1024, false) &&
                w.endFile();
       },
       {{"big.bin", kFile, big}, {"one.txt", kFile, "hello"}}},
      {"UTF-8 names and permission bits",
       [&](ZipWriter& w) {
         return w.beginFile(info(kChinese, S_IFREG | 0600), 3) && w.writeFile("\xE4\xB8\xAD") &&
                w.endFile() && w.beginFile(info("run.sh", S_IFREG | 0755), 10) &&
                w.writeFile("#!/bin/sh\n") && w.endFile();
       },
       {{kChinese, S_IFREG | 0600, "\xE4\xB8\xAD"}, {"run.sh", S_IFREG | 0755, "#!/bin/sh\n"}}},
      {"a file that shrank below the size that made it a 64-bit entry",
       [&](ZipWriter& w) {
         // The size given to beginFile is only an announcement: 12 bytes follow and the entry
         // still closes. The file behind it shows that readers find the next header after an entry
         // whose layout was chosen for a far larger size.
         return w.beginFile(info("shrunk.bin", kFile), ZipWriter::kZip64FileSize) &&
                w.writeFile("what is left") && w.endFile() &&
                w.beginFile(info("after.txt", kFile), 2) && w.writeFile("ok") && w.endFile();
       },
       {{"shrunk.bin", kFile, "what is left"}, {"after.txt", kFile, "ok"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    StringSink sink;
    ZipWriter w(sink);
    ASSERT_TRUE(c.build(w)) << w.error();
    ASSERT_TRUE(w.finish()) << w.error();
    // The writer's own count must equal what reached the sink.
    EXPECT_EQ(w.bytesOut(), sink.out.size());
    EXPECT_EQ(w.entries(), c.entries.size());
    if (c.entries.empty()) {
      // Only the end record: unzip calls such an archive empty and exits with 1.
      EXPECT_EQ(sink.out, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
      continue;
    }
    std::string why;
    auto got = readBack(sink.out, why);
    ASSERT_TRUE(got) << why;
    ASSERT_EQ(got->size(), c.entries.size());
    for (size_t i = 0; i < got->size(); ++i) {
      SCOPED_TRACE(c.entries[i].name);
      EXPECT_EQ((*got)[i].name, c.entries[i].name);
      EXPECT_EQ((*got)[i].mode, c.entries[i].mode);
      // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
      // binary data.
      EXPECT_TRUE((*got)[i].data == c.entries[i].data);
    }
  }
}

// Past 65,535 entries the counts only fit the 64-bit end records.
TEST(ZipWriter, ManyEntriesGetTheWideEndRecords) {
  StringSink sink;
  ZipWriter w(sink);
  // The classic end record counts entries in 16 bits, at most 65,535. The entries are tiny and the
  // archive stays far below 4 GiB, so the count alone calls for the wide records.
  const int n = 70000;
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(w.addDirectory(EntryInfo{"d" + std::to_string(i) + "/", 1700000000, kDir}));
  ASSERT_TRUE(w.beginFile(EntryInfo{"last.txt", 1700000000, kFile}, 4));
  ASSERT_TRUE(w.writeFile("last"));
  ASSERT_TRUE(w.endFile());
  ASSERT_TRUE(w.finish());
  // The signature of the zip64 end of central directory record.
  EXPECT_NE(sink.out.find(std::string("PK\x06\x06", 4)), std::string::npos);

  TempDir work;
  std::string path = work.write("many.zip", sink.out);
  Command t = run("unzip -tq '" + path + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  tavutest::ZipWalk walk = tavutest::walkZip(path);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.zip64End);
  // Asserted, not just expected, because the next lines index up to n: the directories are at 0 to
  // 69,999 and the file is at 70,000.
  ASSERT_EQ(walk.entries.size(), size_t(n + 1));
  EXPECT_EQ(walk.entries[n - 1].name, "d" + std::to_string(n - 1) + "/");
  EXPECT_EQ(walk.entries[n].data, "last");
  Command py =
      run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
          "print(len(z.infolist()), z.read(\"last.txt\").decode())' '" +
          path + "'");
  // Only the output is compared, "70001 last". A Python error would show up here as well, since
  // run() mixes stderr into it.
  EXPECT_EQ(py.out, std::to_string(n + 1) + " last\n");
}

TEST(ZipWriter, CallsOutOfOrderAndFailingOutputStopTheArchive) {
  // The last call of `steps` is the one the writer has to refuse; the calls before it put the
  // writer into the state that makes it wrong.
  struct Misuse {
    std::string title;
    std::function<bool(ZipWriter&)> steps;
  };
  const EntryInfo f{"f", 0, kFile};
  const std::vector<Misuse> cases = {
      {"data without a file", [](ZipWriter& w) { return w.writeFile("x"); }},
      {"end without a file", [](ZipWriter& w) { return w.endFile(); }},
      {"an entry inside a file",
       [&](ZipWriter& w) {
         return w.beginFile(f, 1) && w.addDirectory({"d/", 0, kDir});
       }},
      {"finish inside a file", [&](ZipWriter& w) { return w.beginFile(f, 1) && w.finish(); }},
      {"plain then packed",
       [&](ZipWriter& w) {
         // An empty packed piece is refused too: what counts is the kind of call, not whether it
         // brings bytes.
         return w.beginFile(f, 1) && w.writeFile("a") && w.writeDeflated("", 0, 0, false);
       }},
      {"packed after the stream ended",
       [&](ZipWriter& w) {
         return w.beginFile(f, 1) && writePacked(w, "a", 4, true) &&
                w.writeDeflated("", 0, 0, false);
       }},
      {"anything after finish", [&](ZipWriter& w) { return w.finish() && w.beginFile(f, 0); }},
  };
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.title);
    StringSink sink;
    ZipWriter w(sink);
    EXPECT_FALSE(c.steps(w));
    EXPECT_FALSE(w.error().empty());
    // A failed writer stays failed.
    EXPECT_FALSE(w.addDirectory({"later/", 0, kDir}));
  }

  // A complete archive needs more than 200 bytes: two local headers of at least 30, two central
  // ones of at least 46, the end record of 22 and 100 bytes of noise that do not shrink. So no
  // limit lets it finish. 0 and 10 stop it within the first header, the larger ones further on.
  for (size_t limit : {0ul, 10ul, 40ul, 200ul}) {
    SCOPED_TRACE(limit);
    StringSink sink(limit);
    ZipWriter w(sink);
    bool ok = w.addDirectory({"d/", 0, kDir}) && w.beginFile(f, 100) &&
              w.writeFile(noise(100, 1)) && w.endFile() && w.finish();
    EXPECT_FALSE(ok);
    // The exact text separates a failed output from the errors for calls out of order.
    EXPECT_EQ(w.error(), "the archive's output failed");
    EXPECT_LE(sink.out.size(), limit);
  }
}

// The pieces compressed on the shared threads come back whole and in the order asked for,
// whatever order the threads finish them in.
TEST(ZipWriter, ParallelPiecesJoinIntoTheFile) {
  // The 4 MiB and 5 bytes make 16 pieces of 256 KiB and a last one of 5 bytes. The text ends 5
  // bytes into the thirteenth piece, so that piece and the next three are practically pure noise.
  const std::string data = text(3 * 1024 * 1024 + 5) + noise(1024 * 1024, 9);
  StringSink sink;
  ZipWriter w(sink);
  {
    tavu::zip::ParallelDeflater deflater(tavu::zip::kDefaultLevel);
    std::vector<std::shared_ptr<tavu::zip::ParallelDeflater::Piece>> pieces;
    const size_t size = 256 * 1024;
    for (size_t at = 0; at < data.size(); at += size) {
      size_t n = std::min(size, data.size() - at);
      // Deflate looks back at most 32,768 bytes, so a longer dictionary would gain nothing. At 0
      // it is empty; at 262,144 it is the bytes from 229,376 up to the piece.
      std::string dict = data.substr(at < 32768 ? 0 : at - 32768, std::min<size_t>(at, 32768));
      pieces.push_back(deflater.submit(dict, data.substr(at, n), at + n == data.size()));
    }
    ASSERT_TRUE(w.beginFile(EntryInfo{"joined.txt", 0, kFile}, data.size()));
    size_t stored = 0;
    // The pieces are waited for in the order submitted, which is their order in the file. Writing
    // them as they become ready would scramble the contents.
    for (auto& p : pieces) {
      deflater.wait(*p);
      ASSERT_TRUE(p->ok);
      // A stored piece is handed over as its plain data, a packed one as deflated bytes with the
      // plain size beside them. Both pass on the CRC of the plain data and the flag that ends the
      // stream.
      if (p->stored) {
        ++stored;
        ASSERT_TRUE(w.writeStored(p->data, p->crc, p->last));
      } else {
        ASSERT_TRUE(w.writeDeflated(p->packed, p->crc, p->data.size(), p->last));
      }
    }
    // Pieces 13 to 16. The 5 bytes of noise left over are too few to be judged and go through the
    // deflater.
    EXPECT_EQ(stored, 4u);  // the mebibyte of noise at the end
    ASSERT_TRUE(w.endFile());
    ASSERT_TRUE(w.finish());
  }
  std::string why;
  auto got = readBack(sink.out, why);
  ASSERT_TRUE(got) << why;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].data == data);
  // The dictionaries keep the joined stream about as small as one stream would be, and the
  // data that does not compress is stored, not inflated.
  std::string whole;
  ASSERT_TRUE(tavu::zip::deflateChunk({}, data, true, tavu::zip::kDefaultLevel, whole));
  // Two percent covers what the cuts between pieces cost, and 1,024 bytes the headers around the
  // single entry.
  EXPECT_LT(sink.out.size(), whole.size() + whole.size() / 50 + 1024);
}

TEST(ZipWriter, OnlyDataThatDoesNotCompressIsStored) {
  struct Probe {
    std::string title;
    std::string data;
    bool incompressible;
  };
  // The verdict follows the start of the data: 20 KiB of noise count as incompressible even with
  // 200 KiB of text behind them. Inputs too short to judge, 1,000 random bytes or none, are
  // reported as compressible.
  const std::vector<Probe> cases = {
      {"random bytes", noise(64 * 1024, 3), true},
      {"text", text(64 * 1024), false},
      {"text after a random start", noise(20 * 1024, 5) + text(200 * 1024), true},
      {"zeros", std::string(64 * 1024, '\0'), false},
      {"too short to judge", noise(1000, 6), false},
      {"nothing", "", false},
  };
  for (const Probe& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(tavu::zip::looksIncompressible(c.data), c.incompressible);
  }
  // Stored pieces still join with deflated ones, before and after them.
  const std::string data = text(100 * 1024) + noise(100 * 1024, 8) + text(100 * 1024);
  StringSink sink;
  ZipWriter w(sink);
  ASSERT_TRUE(w.beginFile(EntryInfo{"mixed.bin", 0, kFile}, data.size()));
  size_t at = 0;
  // Level 0 makes zlib emit stored blocks, so the noise in the middle travels as a stored piece
  // through the same writeDeflated call as its neighbours.
  for (int level : {tavu::zip::kDefaultLevel, 0, tavu::zip::kDefaultLevel}) {
    std::string packed;
    std::string_view piece = std::string_view(data).substr(at, 100 * 1024);
    bool last = at + piece.size() == data.size();
    ASSERT_TRUE(
        tavu::zip::deflateChunk(std::string_view(data).substr(0, at), piece, last, level, packed));
    // Stored blocks add a header to the unchanged bytes, so the output must be larger than the
    // piece. Were it smaller, the level would have been ignored and the join with stored blocks
    // left untested.
    if (level == 0) EXPECT_GT(packed.size(), piece.size());
    ASSERT_TRUE(w.writeDeflated(packed, tavu::zip::crc32Of(piece), piece.size(), last));
    at += piece.size();
  }
  ASSERT_TRUE(w.endFile());
  ASSERT_TRUE(w.finish());
  std::string why;
  auto got = readBack(sink.out, why);
  ASSERT_TRUE(got) << why;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].data == data);
}

// One file's stream made of pieces of every kind, in the orders the producer may give them:
// deflated pieces that stay open (zlib, with the bytes before as dictionary), a last piece
// that ends the stream (libdeflate, whole), stored pieces (stored blocks, also of 0 bytes and
// around the block's 65,535 bytes), and a stream ended by the writer.
TEST(ZipWriter, StoredAndDeflatedPiecesJoinInAnyOrder) {
  // Two choices in one: deflated or stored, and whether the piece ends the stream. At most one
  // part of a join may end it, and only as the last part.
  enum class Kind { Open, Ending, Stored, StoredEnding };
  struct Part {
    Kind kind;
    size_t size;
  };
  struct Join {
    std::string title;
    std::vector<Part> parts;  // a stream that no part ends is ended by the writer
  };
  // The sizes circle the 16-bit length of a stored block: 65,535 bytes fit in one, 65,536 need two
  // and 3 * 65,535 + 1 need four. An empty stored end still has to emit a block, because the end
  // of a deflate stream is marked in a block's header.
  const std::vector<Join> joins = {
      {"one piece that ends the stream", {{Kind::Ending, 200 * 1024}}},
      {"an empty piece that ends the stream", {{Kind::Ending, 0}}},
      {"open pieces, then one that ends",
       {{Kind::Open, 64 * 1024}, {Kind::Open, 1}, {Kind::Ending, 70000}}},
      {"stored, open, stored, ending",
       {{Kind::Stored, 65535}, {Kind::Open, 5000}, {Kind::Stored, 65536}, {Kind::Ending, 3}}},
      {"open, then stored that ends", {{Kind::Open, 40000}, {Kind::StoredEnding, 3 * 65535 + 1}}},
      {"open, then an empty stored end", {{Kind::Open, 40000}, {Kind::StoredEnding, 0}}},
      {"stored only, ended by the writer",
       {{Kind::Stored, 65534}, {Kind::Stored, 0}, {Kind::Stored, 2}}},
      {"open and stored, ended by the writer",
       {{Kind::Open, 100}, {Kind::Stored, 65535}, {Kind::Open, 7}}},
  };
  for (const Join& j : joins) {
    SCOPED_TRACE(j.title);
    std::string data;
    for (size_t i = 0; i < j.parts.size(); ++i) {
      const Part& p = j.parts[i];
      bool stored = p.kind == Kind::Stored || p.kind == Kind::StoredEnding;
      // Stored parts get noise seeded by their position, so two of them never share contents and a
      // swapped or repeated piece shows in the comparison.
      data += stored ? noise(p.size, i + 1) : text(p.size);
    }
    StringSink sink;
    ZipWriter w(sink);
    ASSERT_TRUE(w.beginFile(EntryInfo{"joined.bin", 0, kFile}, data.size()));
    size_t at = 0;
    for (const Part& p : j.parts) {
      std::string_view piece = std::string_view(data).substr(at, p.size);
      // The dictionary includes stored pieces as well. A decoder keeps their bytes in its window
      // like any others, so a later deflated piece may refer back into them.
      std::string_view before = std::string_view(data).substr(0, at);
      uint32_t crc = tavu::zip::crc32Of(piece);
      std::string packed;
      switch (p.kind) {
        case Kind::Open:
        case Kind::Ending: {
          bool ends = p.kind == Kind::Ending;
          ASSERT_TRUE(tavu::zip::deflateChunk(before, piece, ends, 1, packed));
          ASSERT_TRUE(w.writeDeflated(packed, crc, piece.size(), ends));
          break;
        }
        case Kind::Stored:
        case Kind::StoredEnding:
          ASSERT_TRUE(w.writeStored(piece, crc, p.kind == Kind::StoredEnding));
          break;
      }
      at += p.size;
    }
    // Closes the stream itself where no part ended it, as in the last two joins.
    ASSERT_TRUE(w.endFile());
    ASSERT_TRUE(w.finish());
    std::string why;
    auto got = readBack(sink.out, why);
    ASSERT_TRUE(got) << why;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE((*got)[0].data == data);
  }
  // Nothing may follow a stored end.
  StringSink sink;
  ZipWriter w(sink);
  // The announced size of 2 leaves room for "b", so its refusal below is due to the ended stream
  // alone.
  ASSERT_TRUE(w.beginFile(EntryInfo{"f", 0, kFile}, 2));
  ASSERT_TRUE(w.writeStored("a", tavu::zip::crc32Of("a"), true));
  EXPECT_FALSE(w.writeStored("b", tavu::zip::crc32Of("b"), false));
  EXPECT_FALSE(w.error().empty());
}

// The CRC-32 as zlib gives it, also across joins.
TEST(ZipWriter, CrcMatchesZlibs) {
  const std::string data = text(100000) + noise(70001, 11);
  // Cuts at 0 and at the full length leave one side empty, where joining must change nothing;
  // 100,000 is the seam between text and noise.
  for (size_t cut : {0ul, 1ul, 65536ul, 100000ul, data.size()}) {
    SCOPED_TRACE(cut);
    std::string_view a = std::string_view(data).substr(0, cut),
                     b = std::string_view(data).substr(cut);
    // Joining needs the length of the second part, because the first CRC has to be carried forward
    // over that many bytes. No data is read again.
    uint32_t joined = tavu::zip::crc32Join(tavu::zip::crc32Of(a), tavu::zip::crc32Of(b), b.size());
    uLong want = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    EXPECT_EQ(joined, want);
    // The second way to the same value: the CRC of the first part is the starting value for the
    // second.
    EXPECT_EQ(tavu::zip::crc32Of(b, tavu::zip::crc32Of(a)), want);
  }
}

// Faults that readers of the central directory alone never see, planted one at a time in a
// byte copy of a good archive: the streaming walk names each of them.
TEST(ZipWriter, StreamingWalkCatchesPlantedFaults) {
  const std::string notes = text(40 * 1024 + 7);
  StringSink sink;
  ZipWriter w(sink);
  ASSERT_TRUE(w.addDirectory(EntryInfo{"sub/", 1700000000, kDir}));
  ASSERT_TRUE(w.beginFile(EntryInfo{"sub/notes.txt", 1700000000, kFile}, notes.size()));
  ASSERT_TRUE(w.writeFile(notes));
  ASSERT_TRUE(w.endFile());
  ASSERT_TRUE(w.beginFile(EntryInfo{"b.txt", 1700000000, kFile}, 2));
  ASSERT_TRUE(w.writeFile("bb"));
  ASSERT_TRUE(w.endFile());
  ASSERT_TRUE(w.finish());
  const std::string good = sink.out;

  // Only the two files have descriptors, while all three entries have a central header. The
  // asserts on these counts also make sure that no compressed data happens to contain a signature,
  // which would shift the indexes used below.
  const std::vector<size_t> descriptors = signatures(good, 0x08074b50);
  const std::vector<size_t> centrals = signatures(good, 0x02014b50);
  ASSERT_EQ(descriptors.size(), 2u);
  ASSERT_EQ(centrals.size(), 3u);
  const size_t d = descriptors[0];  // sub/notes.txt: signature, CRC, compressed, plain size

  struct Plant {
    std::string title;
    std::function<void(std::string&)> plant;
    std::string fault;  // a part of the walk's error
  };
  // Fixed offsets in the headers: flags at 6 and CRC at 14 in a local header, CRC at 16 and the
  // local header's offset at 42 in a central one. Index 1 of the local headers is sub/notes.txt,
  // index 2 of the central ones b.txt. Clearing the byte at 6 turns flags 0x808 into 0x800. The
  // data ends where the descriptor starts, so d - 20 lies inside the deflated bytes.
  const std::vector<Plant> plants = {
      {"CRC 0 in the descriptor", [&](std::string& z) { put32At(z, d + 4, 0); },
       "descriptor CRC 00000000"},
      {"sizes swapped in the descriptor",
       [&](std::string& z) {
         // Both values are read before either is written, or the second write would copy the
         // first.
         uint32_t packed = get32At(z, d + 8), plain = get32At(z, d + 12);
         put32At(z, d + 8, plain);
         put32At(z, d + 12, packed);
       },
       "descriptor compressed size " + std::to_string(notes.size())},
      {"plain size one short in the descriptor",
       [&](std::string& z) { put32At(z, d + 12, notes.size() - 1); }, "descriptor size"},
      {"CRC in the local header of a descriptor entry",
       [&](std::string& z) { put32At(z, signatures(z, 0x04034b50)[1] + 14, 1); },
       "local header of a descriptor entry holds values"},
      {"central CRC of the second file", [&](std::string& z) { put32At(z, centrals[2] + 16, 7); },
       "central CRC 00000007"},
      {"central offset of the second file",
       [&](std::string& z) { put32At(z, centrals[2] + 42, get32At(z, centrals[2] + 42) + 1); },
       "central offset"},
      {"descriptor flag cleared in the local header only",
       [&](std::string& z) { z[signatures(z, 0x04034b50)[1] + 6] = 0; }, "local flags differ"},
      {"a flipped bit in the deflated data", [&](std::string& z) { z[d - 20] ^= 0x10; },
       "sub/notes.txt"},
  };
  TempDir work;
  // The unchanged archive must pass first; otherwise the failures below would prove nothing about
  // the planted faults.
  tavutest::ZipWalk clean = tavutest::walkZip(work.write("good.zip", good));
  ASSERT_TRUE(clean.ok) << clean.error;
  ASSERT_EQ(clean.entries.size(), 3u);
  EXPECT_TRUE(clean.entries[1].data == notes);
  EXPECT_FALSE(clean.zip64End);
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.title);
    std::string bad = good;
    p.plant(bad);
    // Guards against a plant that writes the value already there, which would leave a good
    // archive.
    ASSERT_NE(bad, good);
    tavutest::ZipWalk walk = tavutest::walkZip(work.write("bad.zip", bad));
    EXPECT_FALSE(walk.ok);
    // Failing is not enough: the error has to name this fault, so a walk that stumbles over
    // something else does not count.
    EXPECT_NE(walk.error.find(p.fault), std::string::npos) << walk.error;
  }
}
