#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fs/no_links.h"
#include "fs/state_dir.h"
#include "fs/unique_fd.h"
#include "http/conditional.h"
#include "http/directory_page.h"
#include "http/plain_text.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "text/text.h"

namespace tavu::http {

namespace {

using fs::UniqueFd;

bool containsDotDot(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

asio::awaitable<void> redirect(Response& res, const Request& req, std::string path) {
  std::string location = escapePath(path);
  if (!req.rawQuery().empty()) {
    location += '?';
    location += req.rawQuery();
  }
  res.setStatus(301);
  res.setHeader("Location", location);
  co_await res.send({});
}

// Where the bytes of an answer come from: an open file or memory.
class Body {
 public:
  static Body file(int fd, uint64_t size) { return Body(fd, size, {}); }
  static Body memory(std::string_view bytes) { return Body(-1, bytes.size(), bytes); }

  uint64_t size() const { return size_; }

  // The first bytes, for sniffing the type; nullopt when the file cannot be read.
  std::optional<std::string_view> head(char (&buf)[512]) const {
    if (fd_ < 0) return bytes_.substr(0, sizeof buf);
    ssize_t n;
    do {
      n = ::pread(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return std::string_view(buf, static_cast<size_t>(n));
  }

  // The response's own coroutine, without one of its own in between: what it is handed is
  // held by value or outlives the await.
  asio::awaitable<bool> write(Response& res, uint64_t offset, uint64_t length) const {
    if (fd_ >= 0) return res.writeFile(fd_, static_cast<off_t>(offset), length);
    return res.writeBody(bytes_.substr(offset, length));
  }

 private:
  Body(int fd, uint64_t size, std::string_view bytes) : fd_(fd), size_(size), bytes_(bytes) {}
  int fd_;
  uint64_t size_;
  std::string_view bytes_;
};

// The type the first bytes show; nullopt when the file cannot be read. Apart from the
// coroutines that call it, so that the buffer lives on the stack and not in their frames.
std::optional<std::string> sniffType(const Body& body) {
  char buf[512];
  auto head = body.head(buf);
  if (!head) return std::nullopt;
  return sniffPassiveContentType(*head);
}

// Last-Modified of the file this thread served last: a run of requests for one file formats
// its time once.
std::string_view lastModifiedText(time_t mtime) {
  thread_local bool made = false;
  thread_local time_t of = 0;
  thread_local std::string text;
  if (!made || mtime != of) {
    text = httpDate(mtime);
    of = mtime;
    made = true;
  }
  return text;
}

// What sendRegular answers with. The type comes from `name`, else from sniffing `sniffed`
// (the plain bytes, also when `body` is their compressed form).
struct Entity {
  std::string_view name;
  time_t mtime = 0;
  Body body;
  const Body* sniffed = nullptr;
};

// The whole entity, one range, or several as multipart/byteranges, after the validators
// and the conditional headers.
asio::awaitable<void> sendRegular(Response& res, const Request& req, const Entity& e,
                                  ServeOptions options) {
  if (e.mtime != 0) res.setHeader("Last-Modified", lastModifiedText(e.mtime));
  const Conditions conditions = conditionsOf(req);
  const std::string etag = res.header("ETag").value_or("");
  switch (evaluatePreconditions(conditions, e.mtime, etag)) {
    case Precondition::NotModified:
      co_await sendNotModified(res);
      co_return;
    case Precondition::Failed:
      res.setStatus(412);
      co_await res.send({});
      co_return;
    case Precondition::Proceed:
      break;
  }

  // A type set by the caller, else one of the table's (a view of it), else what sniffing shows.
  const std::optional<std::string> preset = res.header("Content-Type");
  std::string sniffedType;
  std::string_view type = preset ? std::string_view(*preset) : std::string_view();
  if (type.empty()) {
    type = contentTypeViewByExtension(e.name);
    if (type.empty()) {
      std::optional<std::string> sniffed = sniffType(e.sniffed ? *e.sniffed : e.body);
      if (!sniffed) {
        co_await sendPlainText(res, 500, "500 Internal Server Error");
        co_return;
      }
      sniffedType = std::move(*sniffed);
      type = sniffedType;
    }
    res.setHeader("Content-Type", type);
  }
  if (options.sandboxActive && isActiveContentType(type))
    res.setHeader("Content-Security-Policy", "sandbox");

  const uint64_t size = e.body.size();
  RangeSet ranges;
  if (conditions.getOrHead && ifRangeHolds(conditions, e.mtime, etag))
    ranges = parseRanges(req.header("Range"), size);
  if (ranges.kind == RangeKind::Unsatisfiable) {
    res.setHeader("Content-Range", "bytes */" + std::to_string(size));
    co_await sendPlainText(res, 416, "invalid range: failed to overlap");
    co_return;
  }
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("X-Content-Type-Options", "nosniff");

  if (ranges.kind == RangeKind::Whole) {
    bool ok = res.startBody(size);
    if (ok && size > 0) co_await e.body.write(res, 0, size);
    co_return;
  }
  if (ranges.ranges.size() == 1) {
    const ByteRange& r = ranges.ranges.front();
    res.setStatus(206);
    res.setHeader("Content-Range", contentRange(r, size));
    bool ok = res.startBody(r.length);
    if (ok) co_await e.body.write(res, r.start, r.length);
    co_return;
  }

  // The part heads are small and few (parseRanges caps their number); the bytes between
  // them go straight from the body.
  ByterangesLayout layout = layoutByteranges(ranges.ranges, size, type, randomBoundary());
  res.setStatus(206);
  res.setHeader("Content-Type", layout.contentType);
  bool ok = res.startBody(layout.length);
  for (size_t i = 0; ok && i < layout.partHeads.size(); ++i) {
    ok = co_await res.writeBody(layout.partHeads[i]);
    if (!ok) break;
    const ByteRange& r = ranges.ranges[i];
    ok = co_await e.body.write(res, r.start, r.length);
  }
  if (ok) co_await res.writeBody(layout.closing);
}

asio::awaitable<void> sendOpenFile(Response& res, const Request& req, int fd, const struct stat& st,
                                   std::string_view name, ServeOptions options) {
  Entity e{name, st.st_mtime, Body::file(fd, static_cast<uint64_t>(st.st_size))};
  co_await sendRegular(res, req, e, options);
}

// Opens `realPath`, which a stat found to be a regular file, and serves it.
asio::awaitable<void> openAndSend(Response& res, const Request& req, const std::string& realPath,
                                  ServeOptions options) {
  auto slash = realPath.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(realPath)
                                                     : std::string_view(realPath).substr(slash + 1);
  if (options.entryReadable && options.known) {
    if (fs::isStateFile(*options.known)) {
      co_await sendSystemError(res, ENOENT);
      co_return;
    }
    co_await sendOpenFile(res, req, options.entryFd, *options.known, name, options);
    co_return;
  }
  // Non-blocking, so that a file swapped for a pipe after the stat cannot stall the open.
  UniqueFd fd = options.entryFd >= 0
                    ? fs::reopen(options.entryFd, O_RDONLY | O_NONBLOCK,
                                 options.entryPath ? *options.entryPath : std::string())
                    : UniqueFd(::open(realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    co_await sendPlainText(res, 403, "403 Forbidden");
    co_return;
  }
  if (fs::isStateFile(fst)) {
    co_await sendSystemError(res, ENOENT);
    co_return;
  }
  co_await sendOpenFile(res, req, fd.get(), fst, name, options);
}

std::string_view trim(std::string_view s) { return text::trim(s, text::kHeaderSpace); }

// Whether the parameters of one Accept-Encoding item hold "q=0" (also "0.0", "0.000").
bool zeroQuality(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q')) continue;
    std::string_view v = trim(p.substr(1));
    if (!v.starts_with('=')) continue;
    v = trim(v.substr(1));
    return !v.empty() && v.front() == '0' && v.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

// Whether an Accept-Encoding value lets gzip through: "gzip" or "x-gzip" decide by their own
// q-value, else "*" with a q-value above zero does.
bool acceptsGzip(std::string_view header) {
  bool star = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    bool refused = semi != std::string_view::npos && zeroQuality(item.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return !refused;
    if (coding == "*" && !refused) star = true;
  }
  return star;
}

}  // namespace

asio::awaitable<void> sendNotModified(Response& res) {
  res.removeHeader("Content-Type");
  res.setStatus(304);
  co_await res.send({});
}

asio::awaitable<void> sendSystemError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      co_await sendPlainText(res, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      co_await sendPlainText(res, 403, "403 Forbidden");
      break;
    default:
      co_await sendPlainText(res, 500, "500 Internal Server Error");
      break;
  }
}

asio::awaitable<void> serveMemory(Response& res, Request& req, MemoryFile file,
                                  ServeOptions options) {
  const Body plain = Body::memory(file.bytes);
  if (file.gzipped.empty()) {
    co_await sendRegular(res, req, Entity{file.name, file.mtime, plain}, options);
    co_return;
  }
  // Caches must keep the two forms apart.
  res.setHeader("Vary", "Accept-Encoding");
  if (!acceptsGzip(req.header("Accept-Encoding"))) {
    co_await sendRegular(res, req, Entity{file.name, file.mtime, plain}, options);
    co_return;
  }
  res.setHeader("Content-Encoding", "gzip");
  Entity e{file.name, file.mtime, Body::memory(file.gzipped), &plain};
  co_await sendRegular(res, req, e, options);
}

namespace {

constexpr std::string_view kIndex = "index.html";

// Whether the request's path alone decides the answer, before anything is looked up.
bool pathDecides(const Request& req) {
  const std::string& path = req.path();
  return containsDotDot(path) || path.ends_with("/index.html");
}

// That answer, where pathDecides.
asio::awaitable<void> answerByPath(Response& res, Request& req) {
  const std::string& path = req.path();
  if (containsDotDot(path)) {
    co_await sendPlainText(res, 400, "invalid URL path");
    co_return;
  }
  co_await redirect(res, req, path.substr(0, path.size() - kIndex.size()));
}

}  // namespace

asio::awaitable<void> serveMissing(Response& res, Request& req, int err) {
  if (pathDecides(req)) {
    co_await answerByPath(res, req);
    co_return;
  }
  co_await sendSystemError(res, err);
}

asio::awaitable<void> serveFile(Response& res, Request& req, const std::string& realPath,
                                ServeOptions options) {
  const std::string& path = req.path();
  if (pathDecides(req)) {
    co_await answerByPath(res, req);
    co_return;
  }

  struct stat st {};
  if (options.known) {
    st = *options.known;
  } else if (::stat(realPath.c_str(), &st) != 0) {
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  bool slashEnd = path.ends_with('/');

  if (S_ISDIR(st.st_mode)) {
    if (!slashEnd) {
      co_await redirect(res, req, path + "/");
      co_return;
    }
    std::string index = realPath + (realPath.ends_with('/') ? "" : "/") + std::string(kIndex);
    struct stat ist {};
    // Within the directory held, the index is the file of that name itself, not a link.
    const bool found = options.entryFd >= 0 ? ::fstatat(options.entryFd, kIndex.data(), &ist,
                                                        AT_SYMLINK_NOFOLLOW) == 0
                                            : ::stat(index.c_str(), &ist) == 0;
    if (found && S_ISREG(ist.st_mode)) {
      UniqueFd fd = options.entryFd >= 0
                        ? fs::openBelowNoLinks(options.entryFd, kIndex, O_RDONLY | O_NONBLOCK)
                        : UniqueFd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      // An index that cannot be opened leaves the plain listing.
      if (fd.valid()) {
        struct stat fst {};
        if (::fstat(fd.get(), &fst) == 0 && S_ISREG(fst.st_mode) && !fs::isStateFile(fst)) {
          co_await sendOpenFile(res, req, fd.get(), fst, kIndex, options);
          co_return;
        }
      }
    }
    co_await sendDirectory(res, req, realPath, options);
    co_return;
  }

  // Devices, pipes and sockets are not content: opening some of them blocks or acts.
  if (!S_ISREG(st.st_mode)) {
    co_await sendPlainText(res, 403, "403 Forbidden");
    co_return;
  }
  if (slashEnd) {
    std::string_view bare = path;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (!bare.empty()) {
      co_await redirect(res, req, std::string(bare));
      co_return;
    }
  }
  if (options.entryReadable && options.known && !fs::isStateFile(*options.known)) {
    // The file the gate opened, served from this frame (openAndSend would do the same one
    // coroutine further down).
    const size_t slash = realPath.find_last_of('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(realPath)
                                      : std::string_view(realPath).substr(slash + 1);
    const Entity e{name, options.known->st_mtime,
                   Body::file(options.entryFd, static_cast<uint64_t>(options.known->st_size))};
    co_await sendRegular(res, req, e, options);
    co_return;
  }
  co_await openAndSend(res, req, realPath, options);
}

asio::awaitable<void> serveRegularFile(Response& res, Request& req, const std::string& realPath,
                                       ServeOptions options) {
  struct stat st {};
  if (options.entryFd >= 0 ? ::fstat(options.entryFd, &st) != 0
                           : ::stat(realPath.c_str(), &st) != 0) {
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  // Devices, pipes and sockets are not content (opening some of them blocks or acts), nor
  // is a directory here.
  if (!S_ISREG(st.st_mode)) {
    co_await sendPlainText(res, 403, "403 Forbidden");
    co_return;
  }
  co_await openAndSend(res, req, realPath, options);
}

}  // namespace tavu::http
