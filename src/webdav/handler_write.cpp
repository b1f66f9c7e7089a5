// PUT, MKCOL and DELETE.
#include "fs/file_write.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "webdav/handler.h"
#include "webdav/multistatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <random>

namespace tavu::webdav {

namespace {

// Each read takes what the socket holds, up to the buffer's size; once a quarter of it is
// full, the bytes go to the file (in the pieces fs::writeFileData chooses) while they are
// still in the processor's cache.
constexpr size_t kPutBuffer = 1 << 20;
constexpr size_t kPutFlush = kPutBuffer / 4;

std::string randomHex() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// Whether the request announces a body.
bool hasBody(const http::Request& req) {
  if (!req.header("Transfer-Encoding").empty()) return true;
  std::string_view len = req.header("Content-Length");
  return !len.empty() && len != "0";
}

}  // namespace

asio::awaitable<void> DavHandler::put(Ctx& c) {
  if (c.path.empty() || (c.info.exists && c.info.dir)) {
    c.res.setHeader("Allow", kAllow);
    co_await sendStatus(c.res, 405);
    co_return;
  }
  ResourcePath parent = parentOf(c.path);
  std::string parentReal = realOf(root_, parent);
  EntryInfo pinfo = statPath(parentReal);
  if (!pinfo.exists || !pinfo.dir) {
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
  std::string tmp = parentReal + "/.tavu-put-" + randomHex() + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    co_await sendStatus(c.res, statusOfErrno(err) == 409 ? 409 : statusOfErrno(err));
    co_return;
  }
  std::unique_ptr<char[]> buf(new char[kPutBuffer]);
  int err = 0;
  bool ok = true;
  size_t filled = 0;
  for (;;) {
    size_t n = co_await c.req.readBody(asio::buffer(buf.get() + filled, kPutBuffer - filled));
    filled += n;
    if (filled >= kPutFlush || (n == 0 && filled > 0)) {
      err = fs::writeFileData(fd, std::string_view(buf.get(), filled));
      if (err != 0) {
        ok = false;
        break;
      }
      filled = 0;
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
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok || broken) {
    ::unlink(tmp.c_str());
    if (broken) {
      c.res.abort();
      co_await sendStatus(c.res, 400);
      co_return;
    }
    co_await sendStatus(c.res, statusOfErrno(err) == 409 ? 500 : statusOfErrno(err));
    co_return;
  }
  if (c.info.exists) carryPropsAttr(c.real, tmp);
  if (::rename(tmp.c_str(), c.real.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    co_await sendStatus(c.res, statusOfErrno(err));
    co_return;
  }
  EntryInfo now = statPath(c.real);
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
    c.res.setHeader("Allow", kAllow);
    co_await sendStatus(c.res, 405);
    co_return;
  }
  ResourcePath parent = parentOf(c.path);
  EntryInfo pinfo = statPath(realOf(root_, parent));
  if (!pinfo.exists || !pinfo.dir) {
    co_await sendStatus(c.res, 409);
    co_return;
  }
  auto held = lockedBy(c, c.path, false);
  if (!held) held = lockedBy(c, parent, false);
  if (held) {
    co_await sendLocked(c.res, *held);
    co_return;
  }
  if (::mkdir(c.real.c_str(), 0777) != 0) {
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
  std::string_view depth = c.req.header("Depth");
  if (c.info.dir && !depth.empty() && depth != "infinity" && depth != "Infinity") {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  auto held = lockedBy(c, c.path, true);
  if (!held) held = lockedBy(c, parentOf(c.path), false);
  if (held) {
    co_await sendLocked(c.res, *held);
    co_return;
  }
  const std::string& root = root_;
  const ResourcePath& path = c.path;
  const DeadPropStore& props = props_;
  auto work = [&root, &path, &props] { return removeTree(root, path, props); };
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
