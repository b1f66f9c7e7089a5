#include "api/folder_zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/error_reply.h"
#include "api/handlers.h"
#include "api/session.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"

namespace tavu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 256 * 1024;      // one read of a file, on either side
constexpr size_t kOutLimit = 128 * 1024;   // producer output collected before a write
constexpr size_t kDeflateOut = 64 * 1024;  // deflate's output per call
// The producer writes out what it has at least this often, so that a client sees the
// archive grow even while one large file is being compressed.
constexpr auto kFlushInterval = std::chrono::milliseconds(5);
// How long the streaming side blocks a pool thread before it looks again.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
// Smaller files cannot deflate to 4 GiB or more, so their entries need no 64-bit sizes.
constexpr uint64_t kZip64FileSize = 0xFF000000;

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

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
  if (!localtime_r(&t, &lt) || lt.tm_year < 80) return {0, (1 << 5) | 1};
  if (lt.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  return {static_cast<uint16_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2)),
          static_cast<uint16_t>(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday)};
}

struct Entry {
  std::string name;  // relative, "/"-separated, directories with a trailing "/"
  time_t mtime = 0;
  mode_t mode = 0;
};

// The exact modification time in UTC, beside the coarse local DOS time.
std::string timestampExtra(time_t mtime) {
  std::string x;
  if (mtime < 0 || static_cast<uint64_t>(mtime) > kMax32) return x;
  put16(x, 0x5455);
  put16(x, 5);
  x += '\x01';
  put32(x, static_cast<uint32_t>(mtime));
  return x;
}

uint32_t externalAttributes(mode_t mode) {
  uint32_t a = static_cast<uint32_t>(mode & 0xFFFF) << 16;
  if (S_ISDIR(mode)) a |= 0x10;
  if (!(mode & S_IWUSR)) a |= 0x01;
  return a;
}

// Walks a directory tree depth first, in byte order of the names, and writes the archive.
class Producer {
 public:
  Producer(int fd, std::string zipPath, ZipProgress& progress)
      : fd_(fd), zipPath_(std::move(zipPath)), progress_(progress), in_(kPiece) {
    lastFlush_ = Clock::now() - std::chrono::hours(1);  // the first bytes go out at once
  }
  ~Producer() {
    if (zInit_) deflateEnd(&zs_);
  }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  bool run(const std::string& srcDir) {
    zInit_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    if (!zInit_) return fail("deflate initialisation failed");
    struct stat st;
    // The downloaded directory itself has no entry; a file or a link there gives an empty
    // archive, as links are not followed.
    if (lstat(srcDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !walk(srcDir, "")) return false;
    writeEnd();
    return flushOut();
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool cancelled() {
    if (!progress_.cancel.load(std::memory_order_relaxed)) return false;
    fail("cancelled");
    return true;
  }

  bool walk(const std::string& dir, const std::string& prefix) {
    // Not through a link that took the directory's place since it was looked at.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return true;
    DIR* d = dfd < 0 ? nullptr : fdopendir(dfd);
    if (!d) {
      int err = errno;
      if (dfd >= 0) ::close(dfd);
      return fail(sysError("open", dir, err));
    }
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
      errno = 0;
      dirent* e = readdir(d);
      if (!e) {
        err = errno;
        break;
      }
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    closedir(d);
    if (err) return fail(sysError("read", dir, err));
    std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes

    for (const std::string& n : names) {
      if (cancelled()) return false;
      std::string path = joinPath(dir, n);
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;  // vanished since the listing
      Entry e{prefix + n, st.st_mtime, st.st_mode};
      // Pipes, sockets and devices have no content an archive could hold (opening a pipe
      // would wait for a writer forever), so only these three kinds get entries.
      if (S_ISDIR(st.st_mode)) {
        e.name += '/';
        if (!addWhole(e, {}) || !walk(path, e.name)) return false;
      } else if (S_ISREG(st.st_mode)) {
        if (!addRegular(path, e)) return false;
      } else if (S_ISLNK(st.st_mode)) {
        // Stored as the link itself: its target text is the data.
        std::vector<char> target(std::max<size_t>(st.st_size, 1024) + 1);
        ssize_t len = readlink(path.c_str(), target.data(), target.size());
        if (len < 0 || static_cast<size_t>(len) == target.size()) continue;
        if (!addWhole(e, std::string_view(target.data(), len))) return false;
      }
      maybeFlush();
      if (!error_.empty()) return false;
    }
    return true;
  }

  bool addRegular(const std::string& path, Entry& e) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      // Removed, or replaced by a link, since it was listed: as if it had never been there.
      if (errno == ENOENT || errno == ELOOP) return true;
      return fail(sysError("open", path, errno));
    }
    struct stat st;
    bool ok = true;
    if (fstat(fd, &st) != 0) {
      ok = fail(sysError("stat", path, errno));
    } else if (S_ISREG(st.st_mode)) {
      e.mtime = st.st_mtime;
      e.mode = st.st_mode;
      ok = addFile(e, fd, path, static_cast<uint64_t>(st.st_size));
    }
    ::close(fd);
    return ok;
  }

  // An entry whose whole data is at hand (directories, links): sizes go into the header.
  bool addWhole(const Entry& e, std::string_view data) {
    std::string packed;
    if (!deflateAll(data, packed)) return false;
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    uint64_t offset = offset_;
    localHeader(e, kFlagUtf8, crc, packed.size(), data.size(), false);
    emit(packed);
    centralRecord(e, kFlagUtf8, crc, packed.size(), data.size(), offset, false);
    return error_.empty();
  }

  // A file is compressed as it is read; its CRC and sizes follow the data in a descriptor.
  bool addFile(const Entry& e, int fd, const std::string& path, uint64_t sizeHint) {
    const uint16_t flags = kFlagUtf8 | kFlagDescriptor;
    bool zip64 = sizeHint >= kZip64FileSize;
    uint64_t offset = offset_;
    localHeader(e, flags, 0, zip64 ? kMax32 : 0, zip64 ? kMax32 : 0, zip64);
    if (deflateReset(&zs_) != Z_OK) return fail("deflate reset failed");
    uLong crc = crc32(0, nullptr, 0);
    uint64_t usize = 0, csize = 0;
    for (;;) {
      if (cancelled()) return false;
      ssize_t n = ::read(fd, in_.data(), in_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("read", path, errno));
      }
      if (n == 0) break;
      crc = crc32(crc, in_.data(), static_cast<uInt>(n));
      usize += static_cast<uint64_t>(n);
      if (!deflateChunk(in_.data(), static_cast<size_t>(n), Z_NO_FLUSH, csize)) return false;
      maybeFlush();
      if (!error_.empty()) return false;
    }
    if (!deflateChunk(nullptr, 0, Z_FINISH, csize)) return false;

    std::string d;
    put32(d, 0x08074b50);
    put32(d, static_cast<uint32_t>(crc));
    if (zip64 || csize >= kMax32 || usize >= kMax32) {
      put64(d, csize);
      put64(d, usize);
    } else {
      put32(d, static_cast<uint32_t>(csize));
      put32(d, static_cast<uint32_t>(usize));
    }
    emit(d);
    centralRecord(e, flags, static_cast<uint32_t>(crc), csize, usize, offset, zip64);
    return error_.empty();
  }

  bool deflateChunk(const Bytef* data, size_t len, int flush, uint64_t& csize) {
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(len);
    unsigned char out[kDeflateOut];
    int r;
    do {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      r = deflate(&zs_, flush);
      if (r == Z_STREAM_ERROR) return fail("deflate failed");
      size_t have = sizeof out - zs_.avail_out;
      emit(std::string_view(reinterpret_cast<const char*>(out), have));
      csize += have;
    } while (zs_.avail_out == 0);
    if (flush == Z_FINISH && r != Z_STREAM_END) return fail("deflate did not finish");
    return error_.empty();
  }

  bool deflateAll(std::string_view data, std::string& packed) {
    if (deflateReset(&zs_) != Z_OK) return fail("deflate reset failed");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    packed.resize(deflateBound(&zs_, data.size()) + 16);
    zs_.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs_.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return fail("deflate failed");
    packed.resize(packed.size() - zs_.avail_out);
    return true;
  }

  void localHeader(const Entry& e, uint16_t flags, uint32_t crc, uint32_t csize, uint32_t usize,
                   bool zip64) {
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
    h += e.name.substr(0, kMax16);
    h += extra;
    emit(h);
  }

  void centralRecord(const Entry& e, uint16_t flags, uint32_t crc, uint64_t csize, uint64_t usize,
                     uint64_t offset, bool zip64Local) {
    std::string wide;  // only the values that do not fit, in this order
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

  void writeEnd() {
    uint64_t cdOffset = offset_;
    uint64_t cdSize = central_.size();
    emit(central_);
    std::string().swap(central_);
    std::string end;
    if (entries_ >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32) {
      uint64_t recordOffset = offset_;
      put32(end, 0x06064b50);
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
    emit(end);
  }

  void emit(std::string_view data) {
    offset_ += data.size();
    while (!data.empty()) {
      size_t take = std::min(data.size(), kOutLimit);
      out_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (out_.size() >= kOutLimit) flushOut();
    }
  }

  void maybeFlush() {
    if (!out_.empty() && Clock::now() - lastFlush_ >= kFlushInterval) flushOut();
  }

  bool flushOut() {
    if (!error_.empty()) return false;
    size_t done = 0;
    while (done < out_.size()) {
      ssize_t w = ::write(fd_, out_.data() + done, out_.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", zipPath_, errno));
      }
      done += static_cast<size_t>(w);
    }
    written_ += out_.size();
    out_.clear();
    {
      std::lock_guard lock(progress_.mutex);
      progress_.written = written_;
    }
    progress_.changed.notify_all();
    lastFlush_ = Clock::now();
    return true;
  }

  int fd_;
  std::string zipPath_;
  ZipProgress& progress_;
  z_stream zs_{};
  bool zInit_ = false;
  std::vector<Bytef> in_;
  std::string out_;
  std::string central_;
  uint64_t entries_ = 0;
  uint64_t offset_ = 0;   // bytes of the archive so far, written or not
  uint64_t written_ = 0;  // bytes in the file
  Clock::time_point lastFlush_;
  std::string error_;
};

std::string systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::optional<std::string> newUuid() {
  try {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The temporary archive belongs to the request: whatever way the request ends, the producer
// is told to stop and the file goes.
class TempArchive {
 public:
  TempArchive(std::shared_ptr<ZipProgress> progress, std::string path)
      : progress_(std::move(progress)), path_(std::move(path)) {}
  ~TempArchive() { release(); }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  int fd = -1;  // the request's own read handle

  void release() {
    if (released_) return;
    released_ = true;
    progress_->cancel = true;
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(path_.c_str());  // a failure leaves nothing anyone could act on
  }

 private:
  std::shared_ptr<ZipProgress> progress_;
  std::string path_;
  bool released_ = false;
};

// A thread of its own: a producer runs as long as the folder takes to compress and must not
// hold up the short jobs of the blocking pool. The empty text when it runs.
std::string startProducer(const std::string& real, const std::string& zipPath,
                          const std::shared_ptr<ZipProgress>& progress) {
  try {
    std::thread([real, zipPath, progress] { createZip(real, zipPath, progress); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return e.what();
  }
}

struct Piece {
  size_t size = 0;
  bool done = false;    // nothing more will come
  std::string failure;  // the archive cannot be completed
};

// Waits briefly for the producer to get ahead of `sent`, then reads what it has written.
Piece nextPiece(ZipProgress& p, int fd, const std::string& path, uint64_t sent, char* buf) {
  Piece r;
  uint64_t written;
  {
    std::unique_lock lock(p.mutex);
    p.changed.wait_for(lock, kWaitSlice, [&] { return p.written > sent || p.done; });
    written = p.written;
    r.done = p.done;
    r.failure = p.failure;
  }
  if (!r.failure.empty() || written <= sent) return r;
  r.done = false;
  size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, written - sent));
  ssize_t n;
  do {
    n = ::pread(fd, buf, want, static_cast<off_t>(sent));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    r.failure = sysError("read", path, errno);
  } else if (n == 0) {
    r.failure = "read " + path + ": the file is shorter than written";
  } else {
    r.size = static_cast<size_t>(n);
  }
  return r;
}

}  // namespace

std::string createZipImpl(const std::string& srcDir, const std::string& zipPath,
                          ZipProgress& progress) {
  // Private to this server: the archive holds files that access rules may restrict.
  int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::string createError = fd < 0 ? sysError("open", zipPath, errno) : std::string();
  {
    std::lock_guard lock(progress.mutex);
    progress.created = true;
    progress.createError = createError;
  }
  progress.changed.notify_all();
  if (fd < 0) return createError;

  std::string error;
  {
    Producer producer(fd, zipPath, progress);
    if (!producer.run(srcDir)) error = producer.error();
  }
  if (::close(fd) != 0 && error.empty()) error = sysError("close", zipPath, errno);
  return error;
}

void createZip(const std::string& srcDir, const std::string& zipPath,
               const std::shared_ptr<ZipProgress>& progress) {
  std::string error = createZipImpl(srcDir, zipPath, *progress);
  {
    std::lock_guard lock(progress->mutex);
    progress->failure = error;
    progress->done = true;
  }
  progress->changed.notify_all();
}

HandlerResult downloadDir(http::Response& res, http::Request& req, const http::Params&) {
  std::string virt = req.judged ? req.judged->path : std::string("/");
  std::string real = mulPathMgr().realPath(virt);
  if (real.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }

  // A shared directory may be configured by way of a link; the listing shows it as the
  // directory it names, so it is archived as that directory. Links below it stay links.
  std::string source = real;
  const std::vector<std::string>& shares = mulPathMgr().SubRootPaths;
  if (std::find(shares.begin(), shares.end(), real) != shares.end()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(real.c_str(), nullptr),
                                                         &std::free);
    if (resolved) source = resolved.get();
  }

  std::string tmpDir = systemTempDir();
  if (::stat(tmpDir.c_str(), &st) != 0 && (errno == EACCES || errno == EPERM)) {
    log::error("downloadDir | permission issue on '" + tmpDir + "'");
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  std::optional<std::string> uuid = newUuid();
  if (!uuid) {
    log::error("downloadDir | create zip fail: 'no random source for the archive name'");
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  std::string zipPath = joinPath(tmpDir, *uuid);

  auto progress = std::make_shared<ZipProgress>();
  if (std::string err = startProducer(source, zipPath, progress); !err.empty()) {
    log::error("downloadDir | create zip fail: '" + err + "'");
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  TempArchive archive(progress, zipPath);

  auto waitCreated = [&progress] {
    std::unique_lock lock(progress->mutex);
    progress->changed.wait(lock, [&] { return progress->created; });
    return progress->createError;
  };
  std::string createError = co_await runBlocking(waitCreated);
  if (createError.empty()) {
    archive.fd = ::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (archive.fd < 0) createError = sysError("open", zipPath, errno);
  }
  if (!createError.empty()) {
    archive.release();
    log::error("downloadDir | open zip fail: '" + createError + "'");
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }

  res.setStatus(200);
  // A connection that closes after this answer says so itself.
  if (res.keepAlive()) res.setHeader("Connection", "Keep-Alive");
  res.setHeader("Content-Type", "application/zip");
  res.setHeader("X-Content-Type-Options", "nosniff");

  std::vector<char> buf(kPiece);
  uint64_t sent = 0;
  bool clientGone = false;
  std::string failure;
  auto fetch = [&progress, &archive, &zipPath, &sent, &buf] {
    return nextPiece(*progress, archive.fd, zipPath, sent, buf.data());
  };
  for (;;) {
    Piece piece = co_await runBlocking(fetch);
    if (!piece.failure.empty()) {
      failure = piece.failure;
      break;
    }
    if (piece.size > 0) {
      bool ok = co_await res.writeChunk(std::string_view(buf.data(), piece.size));
      if (ok) {
        bool flushed = co_await res.flush();
        ok = flushed;
      }
      if (!ok) {
        clientGone = true;
        break;
      }
      sent += piece.size;
      continue;
    }
    if (piece.done) break;
  }
  archive.release();

  if (!failure.empty()) {
    log::error("downloadDir | create zip fail: '" + failure + "'");
    if (!res.committed()) {
      co_await responseError(res, req, 500, kInternalError);
      co_return;
    }
    // What was sent lacks the central directory, and the transfer is cut off unterminated,
    // so neither the client nor a zip reader takes it for a complete archive.
    res.abort();
  } else if (!clientGone) {
    co_await res.finish();
  }

  size_t first = virt.find_first_not_of('/');
  log::info(logPrefix(req, req.account) + "downloaded '/" +
            (first == std::string::npos ? std::string() : virt.substr(first)) + "'");
}

}  // namespace tavu
