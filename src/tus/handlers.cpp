#include "tus/handlers.h"

#include <fcntl.h>
#include <boost/asio/post.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/error_reply.h"
#include "api/file_names.h"
#include "api/safe_write.h"
#include "api/upload_log.h"
#include "fs/file_write.h"
#include "fs/own_names.h"
#include "fs/unique_fd.h"
#include "http/blocking.h"
#include "http/http_date.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "tus/checksum.h"
#include "tus/judge.h"
#include "tus/metadata.h"
#include "tus/upload_store.h"

namespace tavu::tus {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kExtensions =
    "creation,creation-with-upload,termination,expiration,checksum";
constexpr std::string_view kDataType = "application/offset+octet-stream";
// The status the protocol gives a piece whose checksum does not match.
constexpr int kChecksumMismatch = 460;
// As much as the body reader hands over at once.
constexpr size_t kReadSize = 1024 * 1024;
// Written data is sent on to the disk every so often while the piece arrives, so that the
// sync at its end waits for the last stretch only instead of the whole piece.
constexpr uint64_t kWritebackStretch = 8 * 1024 * 1024;

int64_t now() { return int64_t(std::time(nullptr)); }

// A header of decimal digits only, as the protocol writes its numbers.
std::optional<uint64_t> headerNumber(const http::Request& req, std::string_view name) {
  if (!req.headers().has(name)) return std::nullopt;
  std::string_view text = req.header(name);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isDataType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return http::iequals(type, kDataType);
}

// Whether the request carries body bytes at all.
bool hasBody(const http::Request& req) {
  if (req.headers().has("Transfer-Encoding")) return true;
  std::optional<uint64_t> length = headerNumber(req, "Content-Length");
  return length && *length > 0;
}

void setExpires(http::Response& res, const UploadRecord& record) {
  res.setHeader("Upload-Expires", http::httpDate(time_t(uploadStore().expiresAt(record))));
}

// A failure answered before the body was read leaves the rest of it unread: the connection
// cannot carry another request after it.
asio::awaitable<void> fail(http::Response& res, http::Request& req, int status,
                           std::string_view message) {
  if (!req.bodyDone()) res.closeAfter();
  co_await responseError(res, req, status, message);
}

asio::awaitable<void> answerUnknown(http::Response& res, http::Request& req) {
  co_await fail(res, req, 404, "upload not found");
}

// Every request but OPTIONS names the version it speaks.
bool versionSpoken(const http::Request& req) { return req.header("Tus-Resumable") == kVersion; }

asio::awaitable<void> refuseVersion(http::Response& res, http::Request& req) {
  res.setHeader("Tus-Version", kVersion);
  co_await fail(res, req, 412, "unsupported protocol version");
}

// Holds the record for the request; the touch that ends the claim keeps the upload alive.
struct ClaimHold {
  std::string id;
  bool touch = true;
  bool held = false;
  ~ClaimHold() {
    if (held) uploadStore().release(id, touch ? now() : 0);
  }
};

// The folder the gate judged, as the record knows it: a folder that now lies elsewhere (a
// link changed, a folder renamed) does not hold this upload's data.
int judgedFolder(const http::Request& req, const UploadRecord& record) {
  if (!req.judged || !req.judged->entry || !req.judged->resolved) return -1;
  if (*req.judged->resolved != record.dirPath) return -1;
  return req.judged->entry->get();
}

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// Sends a stretch of written data on to the disk without waiting for it. Starting the
// writeback walks the pages and queues them, work that would hold up the receiving thread; the
// blocking pool does it on a descriptor of its own, so the file may close meanwhile.
void startWriteback(int fd, uint64_t from, uint64_t length) {
  fs::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return;
  asio::post(blockingPool(), [own = std::make_shared<fs::UniqueFd>(std::move(own)), from, length] {
    ::sync_file_range(own->get(), off_t(from), off_t(length), SYNC_FILE_RANGE_WRITE);
  });
}

enum class Received { Whole, Cut, TooMuch, WriteFailed, Mismatch };

struct Receipt {
  Received outcome = Received::Whole;
  uint64_t bytes = 0;  // what stays written
  int error = 0;
};

// The request's body appended to `file` at `offset`, never beyond `length`, the data streamed
// to the file as it comes. The data of a request whose checksum fails, that would go beyond
// the length, or that could not be written is dropped again; a body cut short keeps what
// came unless a checksum was asked (it cannot be checked then). The file is synced.
asio::awaitable<Receipt> receive(http::Request& req, int fd, uint64_t offset, uint64_t length,
                                 const std::optional<ExpectedChecksum>& expected) {
  Receipt r;
  std::unique_ptr<RunningDigest> digest;
  if (expected) digest = std::make_unique<RunningDigest>(expected->algorithm);
  if (::lseek(fd, off_t(offset), SEEK_SET) < 0) {
    r.outcome = Received::WriteFailed;
    r.error = errno;
    co_return r;
  }
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  const uint64_t room = length - offset;
  uint64_t startedBack = 0;  // the data up to here is on its way to the disk
  for (;;) {
    // One byte more than the room tells a body that goes beyond it.
    const size_t want = size_t(std::min<uint64_t>(kReadSize, room - r.bytes + 1));
    size_t n = co_await req.readBody(asio::buffer(buf.get(), want));
    if (n == 0) break;
    if (r.bytes + n > room) {
      r.outcome = Received::TooMuch;
      break;
    }
    std::string_view data(buf.get(), n);
    if (int err = fs::writeFileData(fd, data)) {
      r.outcome = Received::WriteFailed;
      r.error = err;
      break;
    }
    if (digest) digest->update(data);
    r.bytes += n;
    if (r.bytes - startedBack >= kWritebackStretch) {
      startWriteback(fd, offset + startedBack, r.bytes - startedBack);
      startedBack = r.bytes;
    }
  }
  if (r.outcome == Received::Whole && req.bodyFailed()) r.outcome = Received::Cut;
  if (r.outcome == Received::Whole && digest && digest->finish() != expected->digest)
    r.outcome = Received::Mismatch;
  const bool drop = r.outcome == Received::TooMuch || r.outcome == Received::WriteFailed ||
                    r.outcome == Received::Mismatch || (r.outcome == Received::Cut && digest);
  if (drop) {
    r.bytes = 0;
    if (::ftruncate(fd, off_t(offset)) != 0) {
      r.outcome = Received::WriteFailed;
      r.error = errno;
    }
  }
  auto sync = [fd] { return syncFile(fd); };
  int err = co_await runBlocking(sync);
  if (err != 0 && r.outcome != Received::WriteFailed) {
    r.outcome = Received::WriteFailed;
    r.error = err;
  }
  co_return r;
}

enum class Placed { Placed, Exists, Failed };

// The complete data under its final name: never in the place of an entry unless the upload
// may replace it, never in the place of a folder.
Placed place(PendingFile& file, const UploadRecord& record, const std::string& dirPath) {
  std::error_code ec =
      record.overwrite ? file.placeReplaceAt(record.name) : file.placeNoReplaceAt(record.name);
  const std::string target = dirPath + "/" + record.name;
  if (ec == std::errc::file_exists || ec == std::errc::is_a_directory ||
      ec == std::errc::directory_not_empty || ec == std::errc::not_a_directory) {
    log::warn("it's exist: " + target);
    return Placed::Exists;
  }
  if (ec) {
    log::error("tus: cannot place " + target + ": " + errorText(ec));
    return Placed::Failed;
  }
  return Placed::Placed;
}

// What a piece of data leads to once written (or not): the answer, and the upload placed
// under its final name when its last byte came. `status` is the answer of success (204 for a
// PATCH, 201 for a creation, whose Location is set already).
asio::awaitable<void> finishPiece(http::Response& res, http::Request& req, PendingFile& file,
                                  const UploadRecord& record, uint64_t offset,
                                  const Receipt& receipt, ClaimHold& hold, int status) {
  const uint64_t reached = offset + receipt.bytes;
  switch (receipt.outcome) {
    case Received::Whole:
      break;
    case Received::Cut:
      // Nobody reads the answer; what came is kept for the resumption.
      res.closeAfter();
      co_await responseError(res, req, 400, kInvalidParameter);
      co_return;
    case Received::TooMuch:
      co_await fail(res, req, 400, "data beyond the upload length");
      co_return;
    case Received::WriteFailed:
      log::error("tus: write to " + file.path() +
                 " fail: " + errorText({receipt.error, std::system_category()}));
      co_await fail(res, req, 500, kInternalError);
      co_return;
    case Received::Mismatch:
      co_await fail(res, req, kChecksumMismatch, "checksum mismatch");
      co_return;
  }
  res.setHeader("Upload-Offset", std::to_string(reached));
  if (reached < record.length) {
    UploadRecord touched = record;
    touched.touched = now();
    setExpires(res, touched);
    co_await responseStatus(res, status);
    co_return;
  }
  switch (place(file, record, record.dirPath)) {
    case Placed::Placed:
      hold.touch = false;
      uploadStore().remove(record.id);
      logUploaded(req, record.name);
      co_await responseStatus(res, status);
      co_return;
    case Placed::Exists:
      // The data stays under its temporary name until the upload expires or is ended: once the
      // name is free, a PATCH of no data at the final offset places it.
      co_await fail(res, req, 409, "file exists");
      co_return;
    case Placed::Failed:
      co_await fail(res, req, 500, kInternalError);
      co_return;
  }
}

asio::awaitable<void> options(http::Response& res, http::Request&, const http::Params&) {
  res.setHeader("Tus-Version", kVersion);
  res.setHeader("Tus-Extension", kExtensions);
  res.setHeader("Tus-Max-Size", std::to_string(kMaxSize));
  res.setHeader("Tus-Checksum-Algorithm", kChecksumAlgorithms);
  co_await responseStatus(res, 204);
}

asio::awaitable<void> create(http::Response& res, http::Request& req, const http::Params&) {
  const std::string_view path = req.path();
  if (path != kUploadsPath && path.substr(kUploadsPath.size()) != "/") {
    co_await fail(res, req, 405, "method not allowed");
    co_return;
  }
  if (!versionSpoken(req)) {
    co_await refuseVersion(res, req);
    co_return;
  }
  std::optional<uint64_t> length = headerNumber(req, "Upload-Length");
  auto metadata = parseUploadMetadata(req.header("Upload-Metadata"));
  if (!length || !metadata || !req.judged || !req.judged->decoded) {
    co_await fail(res, req, 400, kInvalidParameter);
    co_return;
  }
  if (*length > kMaxSize) {
    co_await fail(res, req, 413, "upload too large");
    co_return;
  }
  const bool body = hasBody(req);
  if (body && !isDataType(req.header("Content-Type"))) {
    co_await fail(res, req, 415, "unsupported content type");
    co_return;
  }
  std::optional<uint64_t> bodyLength = headerNumber(req, "Content-Length");
  if (bodyLength && *bodyLength > *length) {
    co_await fail(res, req, 400, "data beyond the upload length");
    co_return;
  }
  const ParsedChecksum checksum = parseUploadChecksum(req.header("Upload-Checksum"));
  if (checksum.problem != ChecksumProblem::None) {
    co_await fail(res, req, 400,
                  checksum.problem == ChecksumProblem::Unsupported
                      ? "unsupported checksum algorithm"
                      : kInvalidParameter);
    co_return;
  }
  auto file = metadata->find("filename");
  const std::string name = file == metadata->end() ? std::string() : uploadFileName(file->second);
  const http::JudgedTarget& folder = *req.judged;
  if (!isPlainName(name) || holdsOwnName(folder.path) || !folder.entry || !folder.resolved ||
      !folder.realStat || !S_ISDIR(folder.realStat->st_mode)) {
    co_await fail(res, req, 400, kInvalidParameter);
    co_return;
  }
  const int dirFd = folder.entry->get();
  struct stat st {};
  const bool exists = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && (!folder.replaces || S_ISDIR(st.st_mode))) {
    log::warn("it's exist: " + *folder.resolved + "/" + name);
    co_await fail(res, req, 409, "file exists");
    co_return;
  }

  PendingFile data;
  if (std::error_code ec = data.createAt(dirFd, *folder.resolved, "tus")) {
    log::error("tus: cannot create the upload in " + *folder.resolved + ": " + errorText(ec));
    co_await fail(res, req, 500, kInternalError);
    co_return;
  }
  UploadRecord record;
  const Owner who = ownerOf(req);
  record.account = who.account;
  record.address = who.address;
  record.folder = folder.path;
  record.dirPath = *folder.resolved;
  record.name = name;
  record.temp = data.name();
  record.length = *length;
  record.overwrite = folder.replaces;
  switch (uploadStore().add(record, now())) {
    case UploadStore::Added::Added:
      break;
    case UploadStore::Added::OwnerFull:
      co_await fail(res, req, 429, "too many uploads in progress");
      co_return;
    case UploadStore::Added::AllFull:
      co_await fail(res, req, 503, "too many uploads in progress");
      co_return;
    case UploadStore::Added::Failed:
      co_await fail(res, req, 500, kInternalError);
      co_return;
  }
  data.keep();
  ClaimHold hold{record.id};
  hold.held = uploadStore().claim(record.id, who, now(), nullptr) == UploadStore::Claim::Claimed;
  res.setHeader("Location", std::string(kUploadsPath) + "/" + record.id);
  Receipt receipt;
  if (body) receipt = co_await receive(req, data.fd(), 0, record.length, checksum.expected);
  co_await finishPiece(res, req, data, record, 0, receipt, hold, 201);
}

asio::awaitable<void> head(http::Response& res, http::Request& req, const http::Params&) {
  if (!versionSpoken(req)) {
    co_await refuseVersion(res, req);
    co_return;
  }
  std::string_view id = uploadIdOf(req.path());
  std::optional<UploadRecord> record = uploadStore().find(id, ownerOf(req), now());
  const int dirFd = record ? judgedFolder(req, *record) : -1;
  struct stat st {};
  const bool found =
      dirFd >= 0 && ::fstatat(dirFd, record->temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found || !S_ISREG(st.st_mode)) {
    // Data that is gone for good ends the upload; a folder out of reach may come back.
    if (dirFd >= 0 && !found && errno == ENOENT) uploadStore().remove(id);
    co_await answerUnknown(res, req);
    co_return;
  }
  res.setHeader("Upload-Offset", std::to_string(st.st_size));
  res.setHeader("Upload-Length", std::to_string(record->length));
  res.setHeader("Cache-Control", "no-store");
  setExpires(res, *record);
  co_await responseStatus(res, 200);
}

// The upload `id` taken for one request of its owner, its record in `record`; false once the
// request is answered instead (another version spoken, the upload busy or not there).
asio::awaitable<bool> claimFor(http::Response& res, http::Request& req, const std::string& id,
                               UploadRecord& record) {
  if (!versionSpoken(req)) {
    co_await refuseVersion(res, req);
    co_return false;
  }
  switch (uploadStore().claim(id, ownerOf(req), now(), &record)) {
    case UploadStore::Claim::Claimed:
      co_return true;
    case UploadStore::Claim::Busy:
      co_await fail(res, req, 423, "upload busy");
      co_return false;
    case UploadStore::Claim::Gone:
      co_await answerUnknown(res, req);
      co_return false;
  }
  co_return false;
}

asio::awaitable<void> patch(http::Response& res, http::Request& req, const http::Params&) {
  std::string id(uploadIdOf(req.path()));
  UploadRecord record;
  if (!co_await claimFor(res, req, id, record)) co_return;
  ClaimHold hold{id, true, true};
  if (!isDataType(req.header("Content-Type"))) {
    co_await fail(res, req, 415, "unsupported content type");
    co_return;
  }
  std::optional<uint64_t> offset = headerNumber(req, "Upload-Offset");
  const ParsedChecksum checksum = parseUploadChecksum(req.header("Upload-Checksum"));
  if (!offset || checksum.problem != ChecksumProblem::None) {
    co_await fail(res, req, 400,
                  checksum.problem == ChecksumProblem::Unsupported
                      ? "unsupported checksum algorithm"
                      : kInvalidParameter);
    co_return;
  }
  const int dirFd = judgedFolder(req, record);
  PendingFile data;
  std::error_code opened = dirFd < 0 ? std::make_error_code(std::errc::no_such_file_or_directory)
                                     : data.openAt(dirFd, record.dirPath, record.temp);
  if (opened) {
    // Data that is gone for good ends the upload; a folder out of reach may come back.
    if (dirFd >= 0 && opened == std::errc::no_such_file_or_directory) {
      hold.touch = false;
      uploadStore().remove(id);
    }
    co_await answerUnknown(res, req);
    co_return;
  }
  struct stat st {};
  if (::fstat(data.fd(), &st) != 0 || uint64_t(st.st_size) > record.length) {
    log::error("tus: the data of upload " + id + " in " + data.path() + " cannot be used");
    co_await fail(res, req, 500, kInternalError);
    co_return;
  }
  // The data on disk says how far the upload came, whatever happened to the server meanwhile.
  const uint64_t stored = uint64_t(st.st_size);
  if (*offset != stored) {
    co_await fail(res, req, 409, "offset mismatch");
    co_return;
  }
  std::optional<uint64_t> bodyLength = headerNumber(req, "Content-Length");
  if (bodyLength && *bodyLength > record.length - stored) {
    co_await fail(res, req, 400, "data beyond the upload length");
    co_return;
  }
  Receipt receipt = co_await receive(req, data.fd(), stored, record.length, checksum.expected);
  co_await finishPiece(res, req, data, record, stored, receipt, hold, 204);
}

asio::awaitable<void> terminate(http::Response& res, http::Request& req, const http::Params&) {
  std::string id(uploadIdOf(req.path()));
  UploadRecord record;
  if (!co_await claimFor(res, req, id, record)) co_return;
  uploadStore().remove(id);
  removeUploadData(record);
  co_await responseStatus(res, 204);
}

// What the gate asks of the requests on an upload: the write right on the folder it goes to,
// and the delete right too when it may replace an entry there.
constexpr AccessRule uploadRule(TargetFrom from) {
  AccessRule rule{Access::Masked, from};
  rule.need = Need::Write;
  return rule;
}

}  // namespace

const std::vector<RouteEntry>& uploadRoutes() {
  static const std::vector<RouteEntry> routes = [] {
    constexpr std::string_view pattern = "/tavu/tus/*id";
    constexpr AccessRule creation = uploadRule(TargetFrom::UploadMetadata);
    constexpr AccessRule upload = uploadRule(TargetFrom::UploadRecord);
    const std::string p(pattern);
    // HEAD is found as GET: the entry of GET answers both.
    return std::vector<RouteEntry>{
        {"OPTIONS", p, kPublic, options, ServedBy::Gate, kShortFormLimit},
        {"POST", p, creation, create, ServedBy::Gate},
        {"GET", p, upload, head, ServedBy::Gate, kShortFormLimit},
        {"PATCH", p, upload, patch, ServedBy::Gate},
        {"DELETE", p, upload, terminate, ServedBy::Gate, kShortFormLimit},
    };
  }();
  return routes;
}

bool isUploadsEntry(const RouteEntry* entry) { return entry && entry->base() == kUploadsPath; }

void addProtocolHeaders(http::Response& res) { res.setHeader("Tus-Resumable", kVersion); }

asio::awaitable<void> answerAsMissing(http::Response& res, http::Request& req) {
  if (req.method() == "POST")
    co_await fail(res, req, 400, kInvalidParameter);
  else
    co_await answerUnknown(res, req);
}

}  // namespace tavu::tus
