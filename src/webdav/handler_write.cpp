// PUT, MKCOL and DELETE.
#include "api/safe_write.h"
#include "fs/file_write.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "webdav/depth.h"
#include "webdav/gate.h"
#include "webdav/handler.h"
#include "webdav/multistatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>

namespace tavu::webdav {

namespace {

// The buffer is a ring of whole file pieces (see fs::kFileWritePiece): a byte's place in it
// is its offset in the file modulo its size, each read takes what the socket holds up to the
// ring's end, and every piece it completes goes to the file at once, while still in the
// processor's cache, in one write that covers exactly that piece of the file.
constexpr size_t kPutBuffer = 4 * fs::kFileWritePiece;

// Whether the request announces a body.
bool hasBody(const http::Request& req) {
  // A transfer coding does not tell the length, so an empty body can also give true here; mkcol
  // reads a byte to find out.
  if (!req.header("Transfer-Encoding").empty()) return true;
  std::string_view len = req.header("Content-Length");
  return !len.empty() && len != "0";
}

}  // namespace

asio::awaitable<void> DavHandler::put(Ctx& c) {
  if (c.path.empty() || (c.info.exists && c.info.dir)) {
    c.res.setHeader("Allow", allowHeader());
    co_await sendStatus(c.res, 405);
    co_return;
  }
  // The file is made, placed and replaced by name in the folder the gate judged, held open.
  ResourcePath parent = parentOf(c.path);
  const Place at = judgedPlace(c.req.judged, c.path);
  if (!at || !at.isDirectory()) {
    co_await sendStatus(c.res, 409);
    co_return;
  }
  auto held = lockedBy(c, c.path, false);
  if (!held && !c.info.exists) held = lockedBy(c, parent, false);
  if (held) {
    co_await sendLocked(c.res, *held);
    co_return;
  }
  if (!c.req.header("Content-Range").empty()) {
    co_await sendStatus(c.res, 400);
    co_return;
  }

  // The content goes to a name of our own beside the target and takes the target's name only
  // once complete, so a client that goes away mid-upload leaves the old content or nothing.
  PendingFile file;
  if (std::error_code ec = file.createAt(at.dir.get(), at.dirPath, "put")) {
    co_await sendStatus(c.res, statusOfErrno(ec.value()));
    co_return;
  }
  const int fd = file.fd();
  std::unique_ptr<char[]> buf(new char[kPutBuffer]);
  int err = 0;
  bool ok = true;
  uint64_t received = 0;
  uint64_t written = 0;  // always a whole number of pieces but for the last write
  for (;;) {
    const size_t at = static_cast<size_t>(received % kPutBuffer);
    size_t n = co_await c.req.readBody(asio::buffer(buf.get() + at, kPutBuffer - at));
    received += n;
    // What is not written yet lies in one run up to `at` + n: a read never passes the ring's
    // end, and the run before it is less than one piece long and starts on a piece.
    const uint64_t upTo = n == 0 ? received : received - received % fs::kFileWritePiece;
    if (upTo > written) {
      const size_t from = static_cast<size_t>(written % kPutBuffer);
      err = fs::writeFileData(fd, std::string_view(buf.get() + from, upTo - written));
      if (err != 0) {
        ok = false;
        break;
      }
      written = upTo;
    }
    if (n == 0) break;
  }
  bool broken = c.req.bodyFailed();
  if (ok && !broken) {
    // Clients that keep modification times send them along.
    std::string_view mtime = c.req.header("X-OC-Mtime");
    long long secs = 0;
    auto [p, ec] = std::from_chars(mtime.data(), mtime.data() + mtime.size(), secs);
    if (!mtime.empty() && ec == std::errc() && p == mtime.data() + mtime.size()) {
      timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
      if (::futimens(fd, times) == 0) c.res.setHeader("X-OC-Mtime", "accepted");
    }
  }
  if (!ok || broken) {
    if (broken) {
      c.res.abort();
      co_await sendStatus(c.res, 400);
      co_return;
    }
    co_await sendStatus(c.res, statusOfErrno(err) == 409 ? 500 : statusOfErrno(err));
    co_return;
  }
  if (c.info.exists) carryPropsAttr(at.props(), fd);
  if (std::error_code ec = file.placeReplaceAt(at.name)) {
    co_await sendStatus(c.res, statusOfErrno(ec.value()));
    co_return;
  }
  EntryInfo now = statAt(at);
  if (now.exists) c.res.setHeader("ETag", etagOf(now));
  logChange(c, "uploaded '" + logPath(c.path) + "'");
  co_await sendStatus(c.res, c.info.exists ? 204 : 201);
}

asio::awaitable<void> DavHandler::mkcol(Ctx& c) {
  if (hasBody(c.req)) {
    char one;
    size_t n = co_await c.req.readBody(asio::buffer(&one, 1));
    if (n > 0) {
      co_await sendStatus(c.res, 415);
      co_return;
    }
  }
  if (c.info.exists) {
    c.res.setHeader("Allow", allowHeader());
    co_await sendStatus(c.res, 405);
    co_return;
  }
  // Made by name in the folder the gate judged, held open.
  ResourcePath parent = parentOf(c.path);
  const Place at = judgedPlace(c.req.judged, c.path);
  if (!at || !at.isDirectory()) {
    co_await sendStatus(c.res, 409);
    co_return;
  }
  auto held = lockedBy(c, c.path, false);
  if (!held) held = lockedBy(c, parent, false);
  if (held) {
    co_await sendLocked(c.res, *held);
    co_return;
  }
  if (::mkdirat(at.dir.get(), at.name.c_str(), 0777) != 0) {
    int err = errno;
    co_await sendStatus(c.res, err == EEXIST ? 405 : statusOfErrno(err));
    co_return;
  }
  logChange(c, "created directory '" + logPath(c.path) + "'");
  co_await sendStatus(c.res, 201);
}

asio::awaitable<void> DavHandler::remove(Ctx& c) {
  if (!c.info.exists) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  if (c.path.empty()) {
    co_await sendStatus(c.res, 403);  // the served directory itself stays
    co_return;
  }
  // A collection goes whole or not at all.
  if (c.info.dir && parseDepth(c.req.header("Depth"), Depth::Infinity) != Depth::Infinity) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  auto held = lockedBy(c, c.path, true);
  if (!held) held = lockedBy(c, parentOf(c.path), false);
  if (held) {
    co_await sendLocked(c.res, *held);
    co_return;
  }
  // Removed by name from the folder the gate judged, held open, and walked below it.
  const Place at = judgedPlace(c.req.judged, c.path);
  if (!at) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  const ResourcePath& path = c.path;
  const DeadPropStore& props = props_;
  auto work = [&at, &path, &props] { return removeTree(at, path, props); };
  std::vector<TreeFailure> failures = co_await runBlocking(work);
  if (failures.empty()) {
    locks_.removeWithin(c.path);
    logChange(c, "removed '" + logPath(c.path) + "'");
    co_await sendStatus(c.res, 204);
    co_return;
  }
  MultiStatusWriter out(c.res);
  out.begin();
  for (auto& f : failures) {
    int st = statusOfErrno(f.error);
    if (st == 409 || st == 412) st = 500;
    bool dir = statPath(realOf(root_, f.path)).dir;
    bool ok = co_await out.write(statusResponse(hrefOf(f.path, dir), st));
    if (!ok) break;
  }
  co_await out.end();
}

}  // namespace tavu::webdav
