#include "api/zip_producer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "api/archive_handoff.h"
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "fs/state_dir.h"
#include "text/text.h"
#include "zip/deflate_chunk.h"
#include "zip/parallel_deflate.h"
#include "zip/zip_writer.h"

namespace tavu {

namespace {

using Clock = std::chrono::steady_clock;

// A file up to this size is read and compressed as one piece: a piece that ends its file's
// stream goes through libdeflate, nearly twice as fast as zlib, which only the pieces that
// must stay open for the next one need. Larger files go in pieces of kPieceSize, spread
// over the compressing threads.
constexpr size_t kWholeFileSize = 4 * 1024 * 1024;
constexpr size_t kPieceSize = 512 * 1024;
// The pieces queued ahead of the writer, by count and by their plain bytes. Pieces are
// written in order, and one whole file of text keeps a thread busy for many pieces of data
// that is only stored, so the other threads need that many to go on with meanwhile.
constexpr size_t kPiecesAheadPerThread = 6;
constexpr size_t kMaxBytesAhead = 16 * 1024 * 1024;
// Output collected before a write to the temporary file, and the size from which output
// is written without being collected first.
constexpr size_t kOutLimit = 128 * 1024;
constexpr size_t kDirectWrite = 32 * 1024;
// The producer writes out what it has at least this often, so that a client sees the
// archive grow even while the walk itself is slow.
constexpr auto kFlushInterval = std::chrono::milliseconds(5);
// Deflate's fastest level: on a LAN the line carries far more than deflate at its default
// level makes per thread, so the time saved is worth more than the bytes it would save.
constexpr int kArchiveLevel = 1;
// Entries queued ahead of the writer besides the pieces (directories, links, file headers).
constexpr size_t kMaxOpsAhead = 1024;

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

using text::joinPath;

// The temporary file as the writer's output. Bytes collect in memory and go to the file in
// larger writes; each write first waits until the client is near enough, and then tells
// the request how far the file has grown.
class FileSink : public zip::Sink {
 public:
  FileSink(int fd, const std::string& path, ArchiveHandoff& handoff)
      : fd_(fd), path_(path), handoff_(handoff) {}

  bool write(std::string_view bytes) override {
    if (!error_.empty()) return false;
    // Large pieces (deflated pieces, stored data) go out as they are, behind what has
    // collected, instead of being copied into it.
    if (bytes.size() >= kDirectWrite) return flush(bytes);
    out_.append(bytes);
    return out_.size() < kOutLimit || flush();
  }

  // Writes what has collected, then `more`.
  bool flush(std::string_view more = {}) {
    if (!error_.empty()) return false;
    lastFlush_ = Clock::now();
    if (out_.empty() && more.empty()) return true;
    if (!handoff_.waitForRoom()) return fail("cancelled");
    iovec parts[2] = {{out_.data(), out_.size()}, {const_cast<char*>(more.data()), more.size()}};
    iovec* next = out_.empty() ? &parts[1] : &parts[0];
    iovec* const end = more.empty() ? &parts[1] : &parts[2];
    while (next != end) {
      ssize_t w = ::writev(fd_, next, static_cast<int>(end - next));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", path_, errno));
      }
      size_t done = static_cast<size_t>(w);
      while (next != end && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
      }
      if (next != end) {  // a short write: the rest of this part next
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
    written_ += out_.size() + more.size();
    out_.clear();
    handoff_.wrote(written_);
    return true;
  }

  bool flushIfDue() {
    return out_.empty() || Clock::now() - lastFlush_ < kFlushInterval || flush();
  }

  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  const std::string& path_;
  ArchiveHandoff& handoff_;
  std::string out_;
  uint64_t written_ = 0;
  Clock::time_point lastFlush_{};  // long ago: the first bytes go out at once
  std::string error_;
};

// One step of the archive, queued in archive order while file pieces are being compressed.
struct Op {
  enum class Kind { Directory, Link, BeginFile, Piece, EndFile };
  Kind kind;
  zip::EntryInfo info;  // Directory, Link, BeginFile
  std::string linkTarget;
  uint64_t sizeHint = 0;
  std::shared_ptr<zip::ParallelDeflater::Piece> piece;
};

// Walks the tree and feeds the writer in archive order, keeping a bounded number of
// pieces in the compressing threads ahead of it.
class Producer {
 public:
  Producer(int fd, const std::string& zipPath, ArchiveHandoff& handoff)
      : handoff_(handoff),
        sink_(fd, zipPath, handoff),
        writer_(sink_),
        deflater_(kArchiveLevel),
        maxPiecesAhead_(zip::ParallelDeflater::threads() * kPiecesAheadPerThread) {}

  bool run(const ZipSource& source) {
    struct stat st;
    if (!source.entries.empty()) {
      for (const ZipSource::Entry& e : source.entries)
        if (cancelled() || !addEntry(e.path, e.name)) return false;
    } else if (lstat(source.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               !walk(source.dir, "", &source.keepTopEntry)) {
      // The downloaded directory itself has no entry; a file or a link there gives an empty
      // archive, as links are not followed.
      return false;
    }
    if (!drain(0)) return false;
    if (!writer_.finish()) return fail(writer_.error());
    return sink_.flush() || fail(sink_.error());
  }

  std::string error() const { return !sink_.error().empty() ? sink_.error() : error_; }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool cancelled() { return handoff_.cancelled() && !fail("cancelled"); }

  bool walk(const std::string& dir, const std::string& prefix,
            const std::function<bool(const std::string&)>* keep) {
    std::optional<std::vector<fs::DirEntry>> entries;
    {
      // Not through a link that took the place of the directory or of one above it since it
      // was looked at. Closed before the walk goes deeper, so a deep tree holds one
      // descriptor, not one per level.
      fs::DirReader reader(fs::openNoLinks(dir, O_RDONLY | O_DIRECTORY));
      if (!reader.isOpen()) {
        const int err = reader.error();
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return true;
        return fail(sysError("open", dir, err));
      }
      entries = reader.readAll({.sorted = true, .skipOwnNames = true});
      if (!entries) return fail(sysError("read", dir, reader.error()));
    }

    for (const fs::DirEntry& entry : *entries) {
      const std::string& n = entry.name;
      if (cancelled()) return false;
      if (keep && *keep && !(*keep)(n)) continue;
      if (!addEntry(joinPath(dir, n), prefix + n)) return false;
    }
    return true;
  }

  // The entry at `path` under `name` in the archive, with everything below it.
  bool addEntry(const std::string& path, const std::string& name) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;  // vanished since the listing
    zip::EntryInfo e{name, st.st_mtime, st.st_mode};
    // Pipes, sockets and devices have no content an archive could hold (opening a pipe
    // would wait for a writer forever), so only these three kinds get entries.
    if (S_ISDIR(st.st_mode)) {
      e.name += '/';
      std::string below = e.name;
      return push(Op{Op::Kind::Directory, std::move(e), {}, 0, nullptr}) &&
             walk(path, below, nullptr);
    }
    if (S_ISREG(st.st_mode)) return addRegular(path, std::move(e));
    if (S_ISLNK(st.st_mode)) {
      // Stored as the link itself: its target text is the data.
      std::vector<char> target(std::max<size_t>(st.st_size, 1024) + 1);
      ssize_t len = readlink(path.c_str(), target.data(), target.size());
      if (len < 0 || static_cast<size_t>(len) == target.size()) return true;
      return push(Op{Op::Kind::Link, std::move(e), std::string(target.data(), len), 0, nullptr});
    }
    return true;
  }

  bool addRegular(const std::string& path, zip::EntryInfo e) {
    int fd = fs::openNoLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY).release();
    if (fd < 0) {
      // Removed, or replaced by a link, since it was listed: as if it had never been there.
      if (errno == ENOENT || errno == ELOOP) return true;
      return fail(sysError("open", path, errno));
    }
    struct stat st;
    bool ok = true;
    if (fstat(fd, &st) != 0) {
      ok = fail(sysError("stat", path, errno));
    } else if (S_ISREG(st.st_mode) && !fs::isStateFile(st)) {
      e.mtime = st.st_mtime;
      e.mode = st.st_mode;
      ok = addFile(std::move(e), fd, path, static_cast<uint64_t>(st.st_size));
    }
    ::close(fd);
    return ok;
  }

  // Reads up to `size` bytes; nullopt on a read error.
  std::optional<std::string> readPiece(int fd, const std::string& path, size_t size) {
    std::string buf(size, '\0');
    size_t have = 0;
    while (have < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(sysError("read", path, errno));
        return std::nullopt;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    buf.resize(have);
    return buf;
  }

  // The file goes to the compressing threads piece by piece. A piece is known to be the
  // last when the read after it finds nothing more, so the file's size may change while it
  // is read and the stream still ends where the data ends. Each read asks for one byte more
  // than stat gave as left, so a file that has not changed is read in one piece per read.
  bool addFile(zip::EntryInfo e, int fd, const std::string& path, uint64_t sizeHint) {
    if (!push(Op{Op::Kind::BeginFile, std::move(e), {}, sizeHint, nullptr})) return false;
    const size_t pieceSize = sizeHint <= kWholeFileSize ? kWholeFileSize : kPieceSize;
    uint64_t readSoFar = 0;
    size_t wanted = 0;  // what the last read asked for: a piece that got it all may go on
    auto readNext = [&]() -> std::optional<std::string> {
      uint64_t left = sizeHint > readSoFar ? sizeHint - readSoFar : 0;
      wanted =
          left == 0 ? kPieceSize : static_cast<size_t>(std::min<uint64_t>(pieceSize, left + 1));
      std::optional<std::string> piece = readPiece(fd, path, wanted);
      if (piece) readSoFar += piece->size();
      return piece;
    };
    std::optional<std::string> cur = readNext();
    if (!cur) return false;
    std::string tail;  // the end of the previous piece: the next one's dictionary
    for (;;) {
      if (cancelled()) return false;
      std::optional<std::string> next;
      if (cur->size() == wanted) {
        next = readNext();
        if (!next) return false;
      }
      bool last = !next || next->empty();
      std::string dictionary = std::move(tail);
      if (last) {
        dictionary.clear();  // a piece that ends the stream is compressed without one
      } else {
        size_t keep = std::min(cur->size(), zip::kDictionarySize);
        tail.assign(cur->data() + cur->size() - keep, keep);
      }
      auto piece = deflater_.submit(std::move(dictionary), std::move(*cur), last);
      if (!push(Op{Op::Kind::Piece, {}, {}, 0, std::move(piece)})) return false;
      if (last) break;
      cur = std::move(next);
    }
    return push(Op{Op::Kind::EndFile, {}, {}, 0, nullptr});
  }

  // Queues a step, then writes out every step at the front that is ready, and waits for
  // the front while too much is queued.
  bool push(Op op) {
    if (op.kind == Op::Kind::Piece) {
      ++piecesAhead_;
      bytesAhead_ += op.piece->data.size();
    }
    ops_.push_back(std::move(op));
    while (!ops_.empty()) {
      bool tooMuch = piecesAhead_ > maxPiecesAhead_ || bytesAhead_ > kMaxBytesAhead ||
                     ops_.size() > kMaxOpsAhead;
      const Op& front = ops_.front();
      if (!tooMuch && front.piece && !deflater_.ready(*front.piece)) break;
      if (!writeFront()) return false;
    }
    return sink_.flushIfDue() || fail(sink_.error());
  }

  // Writes out queued steps until at most `left` remain.
  bool drain(size_t left) {
    while (ops_.size() > left)
      if (!writeFront()) return false;
    return true;
  }

  bool writeFront() {
    Op op = std::move(ops_.front());
    ops_.pop_front();
    bool ok = true;
    switch (op.kind) {
      case Op::Kind::Directory:
        ok = writer_.addDirectory(op.info);
        break;
      case Op::Kind::Link:
        ok = writer_.addLink(op.info, op.linkTarget);
        break;
      case Op::Kind::BeginFile:
        ok = writer_.beginFile(op.info, op.sizeHint);
        break;
      case Op::Kind::Piece: {
        --piecesAhead_;
        zip::ParallelDeflater::Piece& p = *op.piece;
        bytesAhead_ -= p.data.size();
        if (!deflater_.ready(p)) {
          // The client gets what is done while the threads finish this piece.
          if (!sink_.flush()) return fail(sink_.error());
          deflater_.wait(p);
        }
        if (!p.ok) return fail("deflate failed");
        ok = p.stored ? writer_.writeStored(p.data, p.crc, p.last)
                      : writer_.writeDeflated(p.packed, p.crc, p.data.size(), p.last);
        break;
      }
      case Op::Kind::EndFile:
        ok = writer_.endFile();
        break;
    }
    return ok || fail(writer_.error());
  }

  ArchiveHandoff& handoff_;
  FileSink sink_;
  zip::ZipWriter writer_;
  zip::ParallelDeflater deflater_;
  const size_t maxPiecesAhead_;
  std::deque<Op> ops_;
  size_t piecesAhead_ = 0;
  size_t bytesAhead_ = 0;
  std::string error_;
};

}  // namespace

std::string createZipImpl(const ZipSource& source, const std::string& zipPath,
                          ArchiveHandoff& handoff) {
  // Private to this server: the archive holds files that access rules may restrict.
  int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::string createError = fd < 0 ? sysError("open", zipPath, errno) : std::string();
  handoff.created(createError);
  if (fd < 0) return createError;

  std::string error;
  {
    Producer producer(fd, zipPath, handoff);
    if (!producer.run(source)) error = producer.error();
  }
  if (::close(fd) != 0 && error.empty()) error = sysError("close", zipPath, errno);
  return error;
}

void createZip(const ZipSource& source, const std::string& zipPath,
               const std::shared_ptr<ArchiveHandoff>& handoff,
               std::shared_ptr<void> heldUntilWritten) {
  std::string error = createZipImpl(source, zipPath, *handoff);
  heldUntilWritten.reset();
  handoff->finish(std::move(error));
}

}  // namespace tavu
