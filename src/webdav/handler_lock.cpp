// LOCK and UNLOCK: new locks, refreshes, and locks on unmapped URLs (which make an empty
// resource there).
#include "http/request.h"
#include "http/response.h"
#include "webdav/depth.h"
#include "webdav/handler.h"
#include "webdav/multistatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavu::webdav {

asio::awaitable<void> DavHandler::lock(Ctx& c) {
  const std::optional<Depth> depth = parseDepth(c.req.header("Depth"), Depth::Infinity);
  if (!depth || *depth == Depth::One) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  const bool infinite = *depth == Depth::Infinity;
  uint32_t timeout = parseTimeout(c.req.header("Timeout"));
  auto body = co_await readXmlBody(c);
  if (body.status) {
    co_await sendStatus(c.res, body.status);
    co_return;
  }

  if (!body.root) {
    // A refresh names the lock in the If header.
    std::optional<LockInfo> refreshed;
    if (c.tokens) {
      for (auto& t : *c.tokens) {
        auto l = locks_.find(t);
        if (l && l->covers(c.path)) {
          refreshed = locks_.refresh(t, timeout);
          if (refreshed) break;
        }
      }
    }
    if (!refreshed) {
      if (c.req.header("If").empty()) {
        co_await sendStatus(c.res, 400);
      } else {
        co_await sendDavError(c.res, 412, "lock-token-matches-request-uri");
      }
      co_return;
    }
    bool dir = statPath(realOf(root_, refreshed->root)).dir;
    std::string x = "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLockXml(*refreshed, dir) +
                    "</D:lockdiscovery></D:prop>";
    co_await sendXml(c.res, 200, x);
    co_return;
  }

  const XmlNode& info = *body.root;
  const XmlNode* scope = info.child(kDavNs, "lockscope");
  const XmlNode* type = info.child(kDavNs, "locktype");
  if (!info.name.isDav("lockinfo") || !scope || !type || !type->child(kDavNs, "write")) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  LockScope sc;
  if (scope->child(kDavNs, "exclusive"))
    sc = LockScope::Exclusive;
  else if (scope->child(kDavNs, "shared"))
    sc = LockScope::Shared;
  else {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  std::string owner;
  if (const XmlNode* o = info.child(kDavNs, "owner")) owner = serializeXml(*o);
  if (owner.size() > kMaxLockOwner) {
    co_await sendStatus(c.res, 400);
    co_return;
  }

  bool created = false;
  // A new resource is made by name in the folder the gate judged, held open.
  Place at;
  if (!c.info.exists) {
    ResourcePath parent = parentOf(c.path);
    at = judgedPlace(c.req.judged, c.path);
    if (c.path.empty() || !at || !at.isDirectory()) {
      co_await sendStatus(c.res, 409);
      co_return;
    }
    if (auto held = lockedBy(c, parent, false)) {
      co_await sendLocked(c.res, *held);
      co_return;
    }
  }
  LockRequest wanted;
  wanted.root = c.path;
  wanted.infinite = infinite;
  wanted.scope = sc;
  wanted.ownerXml = std::move(owner);
  wanted.timeoutSeconds = timeout;
  wanted.principal = c.who.account;
  LockGrant granted = locks_.grant(std::move(wanted));
  if (granted.refusal == LockRefusal::ResourceFull) {
    co_await sendStatus(c.res, 423);
    co_return;
  }
  if (granted.refusal == LockRefusal::PrincipalFull || granted.refusal == LockRefusal::TableFull) {
    // Locks are let go by their holders or expire: a later try may be granted.
    c.res.setHeader("Retry-After", "60");
    co_await sendStatus(c.res, 503);
    co_return;
  }
  if (!granted.lock) {
    auto existing = locks_.covering(c.path);
    if (!existing.empty()) {
      co_await sendLocked(c.res, existing.front());
    } else {
      co_await sendStatus(c.res, 423);
    }
    co_return;
  }
  const LockInfo* made = &*granted.lock;
  if (!c.info.exists) {
    // Locking an unmapped URL makes an empty resource there.
    int fd = ::openat(at.dir.get(), at.name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      locks_.unlock(made->token);
      co_await sendStatus(c.res, err == EEXIST ? 409 : statusOfErrno(err));
      co_return;
    }
    ::close(fd);
    created = true;
    logChange(c, "locked new file '" + logPath(c.path) + "'");
  }
  c.res.setHeader("Lock-Token", "<" + made->token + ">");
  std::string x = "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLockXml(*made, c.info.dir) +
                  "</D:lockdiscovery></D:prop>";
  co_await sendXml(c.res, created ? 201 : 200, x);
}

asio::awaitable<void> DavHandler::unlock(Ctx& c) {
  std::string_view h = c.req.header("Lock-Token");
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  if (h.size() < 3 || h.front() != '<' || h.back() != '>') {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  std::string token(h.substr(1, h.size() - 2));
  auto l = locks_.find(token);
  if (!l || !l->covers(c.path)) {
    co_await sendDavError(c.res, 409, "lock-token-matches-request-uri");
    co_return;
  }
  // A lock is its taker's; an account that may delete the resource may also break it (a
  // client that went away leaves its lock for up to a day).
  if (l->principal != c.who.account && !(c.who.mayBreakLock && c.who.mayBreakLock(l->root))) {
    co_await sendStatus(c.res, 403);
    co_return;
  }
  locks_.unlock(token);
  co_await sendStatus(c.res, 204);
}

}  // namespace tavu::webdav
