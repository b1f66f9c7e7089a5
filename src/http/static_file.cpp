#include "http/static_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace tavu::http {

namespace {

// Owns a descriptor so that every way out of a coroutine closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

bool isGetOrHead(const Request& req) { return req.method() == "GET" || req.method() == "HEAD"; }

asio::awaitable<void> sendText(Response& res, int status, std::string_view text) {
  res.setStatus(status);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  co_await res.send(std::string(text));
}

asio::awaitable<void> sendSystemError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      co_await sendText(res, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      co_await sendText(res, 403, "403 Forbidden");
      break;
    default:
      co_await sendText(res, 500, "500 Internal Server Error");
      break;
  }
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

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A comma-separated header list holding "*".
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// 0 when the request goes on, else the status that answers it (304 or 412). Files carry no
// entity tags, so a tag list never matches; `mtime` 0 means the time is unknown.
int preconditionStatus(const Request& req, time_t mtime) {
  if (std::string_view im = req.header("If-Match"); !im.empty()) {
    if (!listHasStar(im)) return 412;
  } else if (std::string_view ius = req.header("If-Unmodified-Since"); !ius.empty() && mtime != 0) {
    auto since = parseHttpDate(ius);
    if (since && mtime > *since) return 412;
  }
  if (std::string_view inm = req.header("If-None-Match"); !inm.empty()) {
    // A present If-None-Match decides alone; If-Modified-Since is not consulted then.
    if (!listHasStar(inm)) return 0;
    return isGetOrHead(req) ? 304 : 412;
  }
  if (std::string_view ims = req.header("If-Modified-Since");
      isGetOrHead(req) && !ims.empty() && mtime != 0) {
    auto since = parseHttpDate(ims);
    if (since && mtime <= *since) return 304;
  }
  return 0;
}

// Whether a Range header may be used: an If-Range must name the file's modification second.
bool ifRangeHolds(const Request& req, time_t mtime) {
  std::string_view ir = trim(req.header("If-Range"));
  if (ir.empty()) return true;
  if (ir.starts_with('"') || ir.starts_with("W/") || mtime == 0) return false;
  auto date = parseHttpDate(ir);
  return date && *date == mtime;
}

std::string randomBoundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

void setLastModified(Response& res, time_t mtime) {
  if (mtime != 0) res.setHeader("Last-Modified", httpDate(mtime));
}

asio::awaitable<void> sendNotModified(Response& res) {
  res.removeHeader("Content-Type");
  res.setStatus(304);
  co_await res.send({});
}

// Streams the open regular file `fd` (`st` from fstat after the open, so the size is the
// opened file's); `name` gives the content type by its extension.
asio::awaitable<void> sendRegular(Response& res, const Request& req, int fd, const struct stat& st,
                                  std::string_view name) {
  time_t mtime = st.st_mtime;
  setLastModified(res, mtime);
  int pre = preconditionStatus(req, mtime);
  if (pre == 304) {
    co_await sendNotModified(res);
    co_return;
  }
  if (pre != 0) {
    res.setStatus(pre);
    co_await res.send({});
    co_return;
  }

  std::string type = res.header("Content-Type").value_or("");
  if (type.empty()) {
    type = contentTypeByExtension(name);
    if (type.empty()) {
      char head[512];
      ssize_t n;
      do {
        n = ::pread(fd, head, sizeof head, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        co_await sendText(res, 500, "500 Internal Server Error");
        co_return;
      }
      type = sniffContentType(std::string_view(head, static_cast<size_t>(n)));
    }
    res.setHeader("Content-Type", type);
  }

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  RangeSet ranges;
  if (isGetOrHead(req) && ifRangeHolds(req, mtime)) ranges = parseRanges(req.header("Range"), size);
  if (ranges.kind == RangeKind::Unsatisfiable) {
    res.setHeader("Content-Range", "bytes */" + std::to_string(size));
    co_await sendText(res, 416, "invalid range: failed to overlap");
    co_return;
  }
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("X-Content-Type-Options", "nosniff");

  if (ranges.kind == RangeKind::Whole) {
    bool ok = co_await res.sendHead(size);
    if (ok && size > 0) co_await res.sendFile(fd, 0, size);
    co_return;
  }
  if (ranges.ranges.size() == 1) {
    const ByteRange& r = ranges.ranges.front();
    res.setStatus(206);
    res.setHeader("Content-Range", contentRange(r, size));
    bool ok = co_await res.sendHead(r.length);
    if (ok) co_await res.sendFile(fd, static_cast<off_t>(r.start), r.length);
    co_return;
  }

  // The part heads are small and few (parseRanges caps their number); the file bytes between
  // them go straight from the file.
  std::string boundary = randomBoundary();
  std::vector<std::string> heads;
  uint64_t total = 0;
  for (const ByteRange& r : ranges.ranges) {
    std::string head = heads.empty() ? "" : "\r\n";
    head += "--" + boundary + "\r\nContent-Range: " + contentRange(r, size) +
            "\r\nContent-Type: " + type + "\r\n\r\n";
    total += head.size() + r.length;
    heads.push_back(std::move(head));
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  total += closing.size();
  res.setStatus(206);
  res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  bool ok = co_await res.sendHead(total);
  for (size_t i = 0; ok && i < heads.size(); ++i) {
    ok = co_await res.writeRaw(heads[i]);
    if (!ok) break;
    const ByteRange& r = ranges.ranges[i];
    ok = co_await res.sendFile(fd, static_cast<off_t>(r.start), r.length);
  }
  if (ok) co_await res.writeRaw(closing);
}

// The directory's entries as links. Entries are typed without following symbolic links.
asio::awaitable<void> sendDirectory(Response& res, const Request& req, const std::string& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    co_await sendText(res, 500, "500 Internal Server Error");
    co_return;
  }
  time_t mtime = st.st_mtime;
  std::string_view ims = req.header("If-Modified-Since");
  if (isGetOrHead(req) && !ims.empty() && mtime != 0) {
    auto since = parseHttpDate(ims);
    if (since && mtime <= *since) {
      co_await sendNotModified(res);
      co_return;
    }
  }

  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
  if (!d) {
    co_await sendText(res, 500, "500 Internal Server Error");
    co_return;
  }
  fd.release();  // the DIR stream owns it now

  std::vector<std::pair<std::string, bool>> entries;
  bool readFailed = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      readFailed = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat es {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(es.st_mode);
    }
    entries.emplace_back(std::string(name), isDir);
  }
  if (readFailed) {
    co_await sendText(res, 500, "Error reading directory");
    co_return;
  }
  std::sort(entries.begin(), entries.end());

  std::string body = "<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    std::string href = escapePath(shown);
    // "a:b" would read as a URL scheme; "./" keeps it a relative path.
    if (href.find(':') != std::string::npos) href.insert(0, "./");
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  setLastModified(res, mtime);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  co_await res.send(std::move(body));
}

// Digits only; values beyond the type saturate, since they only ever mean "past the end".
bool parseCount(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int monthIndex(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == s) return i + 1;
  return 0;
}

bool isShortDay(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return std::find(std::begin(kDays), std::end(kDays), s) != std::end(kDays);
}

bool isLongDay(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  return std::find(std::begin(kDays), std::end(kDays), s) != std::end(kDays);
}

bool parseClock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && parseInt(s.substr(0, 2), h) &&
         parseInt(s.substr(3, 2), m) && parseInt(s.substr(6, 2), sec) && h < 24 && m < 60 &&
         sec < 60;
}

}  // namespace

RangeSet parseRanges(std::string_view header, uint64_t size) {
  const RangeSet whole;
  std::string_view s = trim(header);
  if (s.size() < 5 || !iequals(s.substr(0, 5), "bytes")) return whole;
  s = trim(s.substr(5));
  if (!s.starts_with('=')) return whole;
  s.remove_prefix(1);

  RangeSet out;
  out.kind = RangeKind::Partial;
  size_t parts = 0;
  bool outside = false;
  uint64_t total = 0;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!item.empty()) {
      if (++parts > kMaxRanges) return whole;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return whole;
      std::string_view first = trim(item.substr(0, dash));
      std::string_view last = trim(item.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        uint64_t n = 0;
        if (!parseCount(last, n)) return whole;
        if (n == 0 || size == 0) {
          outside = true;
        } else {
          r.length = std::min(n, size);
          r.start = size - r.length;
        }
      } else {
        uint64_t a = 0;
        uint64_t b = std::numeric_limits<uint64_t>::max();
        if (!parseCount(first, a)) return whole;
        if (!last.empty() && (!parseCount(last, b) || b < a)) return whole;
        if (a >= size) {
          outside = true;
        } else {
          r.start = a;
          r.length = std::min(b, size - 1) - a + 1;
        }
      }
      if (r.length > 0) {
        total += r.length;
        // Overlapping or repeated parts would make the answer larger than the file itself.
        if (total > size) return whole;
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
  }
  if (out.ranges.empty()) {
    // An empty file has no byte to be outside of: it is simply sent whole.
    if (outside && size > 0) return RangeSet{RangeKind::Unsatisfiable, {}};
    return whole;
  }
  return out;
}

std::optional<time_t> parseHttpDate(std::string_view s) {
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s[25] == ' ') {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (!isShortDay(s.substr(0, 3)) || !parseInt(s.substr(5, 2), day) ||
        !(month = monthIndex(s.substr(8, 3))) || !parseInt(s.substr(12, 4), year) ||
        !parseClock(s.substr(17, 8), h, m, sec) || s.substr(26) != "GMT")
      return std::nullopt;
  } else if (auto comma = s.find(", "); comma != std::string_view::npos && comma > 3) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view rest = s.substr(comma + 2);
    if (!isLongDay(s.substr(0, comma)) || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' ||
        rest[9] != ' ' || rest[18] != ' ' || !parseInt(rest.substr(0, 2), day) ||
        !(month = monthIndex(rest.substr(3, 3))) || !parseInt(rest.substr(7, 2), year) ||
        !parseClock(rest.substr(10, 8), h, m, sec) || rest.substr(19) != "GMT")
      return std::nullopt;
    year += year < 69 ? 2000 : 1900;
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // Sun Nov  6 08:49:37 1994
    std::string_view d = s.substr(8, 2);
    if (d[0] == ' ') d.remove_prefix(1);
    if (!isShortDay(s.substr(0, 3)) || !(month = monthIndex(s.substr(4, 3))) || !parseInt(d, day) ||
        !parseClock(s.substr(11, 8), h, m, sec) || !parseInt(s.substr(20, 4), year))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > maxDay) return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<time_t>(days * 86400 + h * 3600 + m * 60 + sec);
}

asio::awaitable<void> serveFile(Response& res, Request& req, const std::string& realPath) {
  const std::string& path = req.path();
  if (containsDotDot(path)) {
    co_await sendText(res, 400, "invalid URL path");
    co_return;
  }
  constexpr std::string_view kIndex = "index.html";
  if (path.ends_with("/index.html")) {
    co_await redirect(res, req, path.substr(0, path.size() - kIndex.size()));
    co_return;
  }

  struct stat st {};
  if (::stat(realPath.c_str(), &st) != 0) {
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
    if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      FileDescriptor fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      // An index that cannot be opened leaves the plain listing.
      if (fd.valid()) {
        struct stat fst {};
        if (::fstat(fd.get(), &fst) == 0 && S_ISREG(fst.st_mode)) {
          co_await sendRegular(res, req, fd.get(), fst, kIndex);
          co_return;
        }
      }
    }
    co_await sendDirectory(res, req, realPath);
    co_return;
  }

  // Devices, pipes and sockets are not content: opening some of them blocks or acts.
  if (!S_ISREG(st.st_mode)) {
    co_await sendText(res, 403, "403 Forbidden");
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
  // Non-blocking, so that a file swapped for a pipe after the stat cannot stall the open.
  FileDescriptor fd(::open(realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    co_await sendText(res, 403, "403 Forbidden");
    co_return;
  }
  auto slash = realPath.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(realPath)
                                                     : std::string_view(realPath).substr(slash + 1);
  co_await sendRegular(res, req, fd.get(), fst, name);
}

}  // namespace tavu::http
