// Folder download as a zip archive: a producer on the archive pool writes the archive into a
// temporary file while the request streams the part already written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "access/authority.h"
#include "access/resolved_top.h"
#include "api/archive_handoff.h"
#include "api/archive_jobs.h"
#include "api/error_reply.h"
#include "api/folder_zip.h"
#include "api/handlers.h"
#include "api/session.h"
#include "api/zip_producer.h"
#include "http/content_disposition.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

constexpr size_t kPiece = 256 * 1024;  // one read of the temporary archive
// How far the producer may get ahead of what the client has taken: the temporary archive
// of a client that stops reading grows no further than this.
constexpr uint64_t kAheadLimit = 16 * 1024 * 1024;
constexpr std::string_view kBusy = "too many archive downloads";  // exact text
constexpr std::string_view kRetryAfterSeconds = "10";

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

using text::joinPath;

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

// What is archived for the folder `real`. A shared directory may be configured by way of a
// link; the listing shows it as the directory it names, so it is archived as that
// directory, and links below it stay links. The single shared directory is the root: its
// top-level entries are the top paths, and those the account may not see are left out, as
// the listing leaves them out.
ZipSource sourceFor(const std::string& real, const std::string& account) {
  ZipSource source{real, {}};
  const MulPathMgr& mgr = mulPathMgr();
  const std::vector<std::string>& shares = mgr.SubRootPaths;
  if (std::find(shares.begin(), shares.end(), real) != shares.end()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(real.c_str(), nullptr),
                                                         &std::free);
    if (resolved) source.dir = resolved.get();
  }
  if (!mgr.multiMode() && !shares.empty() && real == shares.front()) {
    // A link among them counts as the entry it leads to, as in the listing.
    auto resolver = std::make_shared<const ResolvedTop>(mgr);
    source.keepTopEntry = [account, resolver, root = real](const std::string& name) {
      std::optional<std::string> top = resolver->topOf(joinPath(root, name), FinalLink::Follow);
      return !authority().getAccessMask(account, top ? *top : getTopPath("/" + name)).empty();
    };
  }
  return source;
}

// The temporary archive belongs to the request: whatever way the request ends, the producer
// is told to stop and the file goes.
class TempArchive {
 public:
  TempArchive(std::shared_ptr<ArchiveHandoff> handoff, std::string path)
      : handoff_(std::move(handoff)), path_(std::move(path)) {}
  ~TempArchive() { release(); }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;

  int fd = -1;  // the request's own read handle

  void release() {
    if (released_) return;
    released_ = true;
    handoff_->cancel();
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(path_.c_str());  // a failure leaves nothing anyone could act on
  }

 private:
  std::shared_ptr<ArchiveHandoff> handoff_;
  std::string path_;
  bool released_ = false;
};

// The producer's job on the archive pool; it holds the ticket until it ends. The empty text
// when it was started.
std::string startProducer(ZipSource source, const std::string& zipPath,
                          const std::shared_ptr<ArchiveHandoff>& handoff,
                          const std::shared_ptr<ArchiveJobs::Ticket>& ticket) {
  try {
    asio::post(archiveJobs().producers(),
               [source = std::move(source), zipPath, handoff, ticket]() mutable {
                 createZip(source, zipPath, handoff, std::move(ticket));
               });
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct Streamed {
  bool clientGone = false;  // the client went away, or took nothing for the stall time
  std::string failure;      // the archive could not be completed
};

// Sends the archive as the producer writes it, until its end, each piece flushed at once
// so that the download shows progress. A client that stops reading is cut off by the
// connection's stall deadline, which ends the job.
asio::awaitable<Streamed> streamArchive(http::Response& res, ArchiveHandoff& handoff, int fd,
                                        const std::string& zipPath) {
  std::vector<char> buf(kPiece);
  uint64_t sent = 0;
  Streamed result;
  for (;;) {
    ArchiveHandoff::Progress p = co_await handoff.waitBeyond(sent);
    if (!p.failure.empty()) {
      result.failure = p.failure;
      break;
    }
    if (p.written <= sent) break;  // done, and all of it sent

    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, p.written - sent));
    ssize_t n;
    do {
      n = ::pread(fd, buf.data(), want, static_cast<off_t>(sent));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      result.failure = n < 0 ? sysError("read", zipPath, errno)
                             : "read " + zipPath + ": the file is shorter than written";
      break;
    }
    bool ok = co_await res.writeChunk(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (ok) ok = co_await res.flush();
    if (!ok) {
      result.clientGone = true;
      break;
    }
    sent += static_cast<uint64_t>(n);
    handoff.taken(sent);
  }
  co_return result;
}

void setArchiveHead(http::Response& res) {
  res.setStatus(200);
  // A connection that closes after this answer says so itself.
  if (res.keepAlive()) res.setHeader("Connection", "Keep-Alive");
  res.setHeader("Content-Type", "application/zip");
  res.setHeader("X-Content-Type-Options", "nosniff");
}

// The head a GET gets, streamed framing included, with no archive made: a client that asks
// whether the download is there costs no walk of the folder.
asio::awaitable<void> answerHead(http::Response& res) {
  setArchiveHead(res);
  co_await res.writeChunk({});
  co_await res.finish();
}

}  // namespace

asio::awaitable<bool> sendFolderArchive(http::Response& res, http::Request& req, ZipSource source,
                                        std::string_view attachmentName) {
  struct stat st;

  std::string tmpDir = systemTempDir();
  if (::stat(tmpDir.c_str(), &st) != 0 && (errno == EACCES || errno == EPERM)) {
    log::error("downloadDir | permission issue on '" + tmpDir + "'");
    co_await responseError(res, req, 500, kInternalError);
    co_return false;
  }
  if (res.headRequest()) {
    co_await answerHead(res);
    co_return false;
  }
  std::optional<std::string> uuid = newUuid();
  if (!uuid) {
    log::error("downloadDir | create zip fail: 'no random source for the archive name'");
    co_await responseError(res, req, 500, kInternalError);
    co_return false;
  }
  std::string zipPath = joinPath(tmpDir, *uuid);

  // The bounds count connections' peers, not what a client says of itself in a header.
  std::shared_ptr<ArchiveJobs::Ticket> ticket =
      archiveJobs().admit(http::addressText(req.peerEndpoint().address()));
  if (!ticket) {
    res.setHeader("Retry-After", kRetryAfterSeconds);
    co_await responseError(res, req, 503, kBusy);
    co_return false;
  }

  // Start.
  auto handoff = std::make_shared<ArchiveHandoff>(kAheadLimit);
  if (std::string err = startProducer(std::move(source), zipPath, handoff, ticket); !err.empty()) {
    log::error("downloadDir | create zip fail: '" + err + "'");
    co_await responseError(res, req, 500, kInternalError);
    co_return false;
  }
  TempArchive archive(handoff, zipPath);

  ArchiveHandoff::Progress created = co_await handoff->waitCreated();
  std::string createError = created.createError;
  if (createError.empty()) {
    archive.fd = ::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (archive.fd < 0) createError = sysError("open", zipPath, errno);
  }
  if (!createError.empty()) {
    archive.release();
    log::error("downloadDir | open zip fail: '" + createError + "'");
    co_await responseError(res, req, 500, kInternalError);
    co_return false;
  }

  // Stream.
  setArchiveHead(res);
  if (!attachmentName.empty())
    res.setHeader("Content-Disposition", http::contentDisposition("attachment", attachmentName));

  Streamed streamed = co_await streamArchive(res, *handoff, archive.fd, zipPath);

  // Finish.
  archive.release();
  if (!streamed.failure.empty()) {
    log::error("downloadDir | create zip fail: '" + streamed.failure + "'");
    if (!res.committed()) {
      co_await responseError(res, req, 500, kInternalError);
      co_return false;
    }
    // What was sent lacks the central directory, and the transfer is cut off unterminated,
    // so neither the client nor a zip reader takes it for a complete archive.
    res.abort();
  } else if (!streamed.clientGone) {
    co_await res.finish();
  }

  co_return true;
}

HandlerResult downloadDir(http::Response& res, http::Request& req, const http::Params&) {
  // Checks.
  const std::string real = req.judged ? req.judged->real.value_or(std::string()) : std::string();
  if (real.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  const std::string& virt = req.judged->path;
  // What the gate opened, links followed: an element on the way missing, or not a directory.
  const int reachError = req.judged->reachError;
  if (!req.judged->entry &&
      (req.judged->resolved || reachError == ENOENT || reachError == ENOTDIR)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }

  ZipSource source = sourceFor(real, req.account);
  // Below a shared directory, the folder the gate judged: its link-free path, which the
  // producer walks refusing links, so a folder swapped for a link since is not archived.
  if (source.dir == real && req.judged->resolved) source.dir = *req.judged->resolved;
  if (!co_await sendFolderArchive(res, req, std::move(source), {})) co_return;

  size_t first = virt.find_first_not_of('/');
  log::info(logPrefix(req, req.account) + "downloaded '/" +
            (first == std::string::npos ? std::string() : virt.substr(first)) + "'");
}

}  // namespace tavu
