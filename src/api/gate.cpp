#include "api/gate.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

#include <sys/stat.h>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/resolved_top.h"
#include "api/error_reply.h"
#include "api/handlers.h"
#include "api/session.h"
#include "http/host_port.h"
#include "http/plain_text.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static_file.h"
#include "http/stream.h"
#include "http/url.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "webdav/gate.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> refuseAddress(http::Response& res) {
  co_await http::sendPlainText(res, 403, "Forbidden\n");  // exact text
}

bool allowedByMask(std::string_view method, const std::string& mask) {
  if (method == "GET") return !hasNonePermission(mask);
  if (method == "POST") return hasWritePermission(mask);
  if (method == "DELETE") return hasDeletePermission(mask);
  return true;  // the router answers other methods itself
}

// A browser tells which page a request comes from. A write that a page of another site makes
// the browser send carries the visitor's session and address, which would let any site act
// with the rights of whoever visits it. Scripts and WebDAV clients send neither header.
bool isCrossSiteWrite(const http::Request& req) {
  static constexpr std::string_view kWrites[] = {"POST", "DELETE",    "PUT",  "MKCOL", "COPY",
                                                 "MOVE", "PROPPATCH", "LOCK", "UNLOCK"};
  if (std::find(std::begin(kWrites), std::end(kWrites), req.method()) == std::end(kWrites))
    return false;
  if (http::iequals(req.header("Sec-Fetch-Site"), "cross-site")) return true;
  if (!req.headers().has("Origin")) return false;
  return !http::sameOrigin(req.header("Origin"), req.header("Host"), req.secure());
}

// What each route answers for an entry that is not there: the server's state folder gets the
// same answer, so that nothing tells it apart from a name that was never there.
asio::awaitable<void> answerAsMissing(http::Response& res, http::Request& req,
                                      const RouteEntry* entry) {
  const std::string_view pattern = entry ? std::string_view(entry->pattern) : std::string_view();
  if (pattern == "/tavu/shared") {
    co_await http::serveMissing(res, req);
  } else if (pattern == "/tavu/preview") {
    co_await http::sendPlainText(res, 404, "404 page not found");
  } else if (pattern == "/tavu/rename" || pattern == "/tavu/upload") {
    // A missing source or folder fails where the entry is written.
    co_await responseError(res, req, 500, kInternalError);
  } else if (pattern == "/tavu/exist") {
    res.setStatus(404);
    co_await res.send({});
  } else {
    co_await responseError(res, req, 400, kInvalidParameter);
  }
}

// Written after serving, whatever the outcome; a HEAD downloads nothing.
void logDownload(const http::Request& req, const std::string& virt, const http::Response& res) {
  if (res.headRequest()) return;
  size_t first = virt.find_first_not_of('/');
  std::string line = logPrefix(req, req.account);
  line.reserve(line.size() + virt.size() + 16);
  line += "download '/";
  if (first != std::string::npos) line.append(virt, first);
  line += '\'';
  log::info(line);
}

filterRouter::Verdict verdict(filterRouter::Verdict::Kind kind, const RouteEntry* entry) {
  filterRouter::Verdict v;
  v.kind = kind;
  v.entry = entry;
  return v;
}

filterRouter::Verdict pass(const RouteEntry* entry, std::string_view method) {
  bool byGate = entry && entry->servedBy == ServedBy::Gate && entry->handler &&
                (entry->method.empty() || entry->method == method);
  return verdict(byGate ? filterRouter::Verdict::ByGate : filterRouter::Verdict::ToRouter, entry);
}

}  // namespace

asio::awaitable<http::JudgedTarget> judgeTarget(const AccessRule& rule, const RouteEntry* entry,
                                                http::Request& req) {
  http::JudgedTarget t;
  switch (rule.from) {
    case TargetFrom::Root:
      t.path.push_back('/');
      break;
    case TargetFrom::Field: {
      std::optional<std::string> v = co_await req.formValue(rule.field);
      if (!v || rule.decode == Decode::AsParsed) {
        t.path = v.value_or(std::string());
        break;
      }
      std::optional<std::string> decoded = http::decodeQueryComponent(*v);
      // An undecodable value is judged as the root; its handler then refuses it.
      t.decoded = decoded.has_value();
      t.path = decoded.value_or(std::string());
      break;
    }
    case TargetFrom::PathRest:
    case TargetFrom::PathRestLessZip: {
      std::string_view base = entry ? entry->base() : std::string_view();
      t.path = req.path().substr(std::min(base.size(), req.path().size()));
      if (rule.from == TargetFrom::PathRestLessZip && t.path.size() >= 4 &&
          t.path.ends_with(".zip"))
        t.path.resize(t.path.size() - 4);
      break;
    }
  }
  const MulPathMgr& mgr = mulPathMgr();
  std::string real = mgr.realPath(t.path);
  t.top = getTopPath(t.path, mgr, real);
  // The entry the path really reaches decides, when a link leads it into a shared directory;
  // what was opened to find that is kept, so the handler acts on what was judged.
  if (rule.from != TargetFrom::Root) {
    if (!real.empty()) {
      fs::StateDirReach reach = fs::StateDirReach::Apart;
      std::optional<Reached> reached;
      std::optional<std::string> top =
          ResolvedTop(mgr).topOf(real, rule.finalLink, &reach, &t.realStat, &reached);
      if (top) t.top = std::move(*top);
      t.inStateDir = reach == fs::StateDirReach::Inside;
      t.holdsStateDir = reach == fs::StateDirReach::Holds;
      if (reached) {
        t.resolved = std::move(reached->path);
        auto held = std::make_shared<const fs::UniqueFd>(std::move(reached->fd));
        if (reached->whole) {
          // Through a link, the stat is that of what the link led to: the entry held.
          struct stat st {};
          if (!t.realStat && ::fstat(held->get(), &st) == 0) t.realStat = st;
          t.entry = std::move(held);
        } else if (reached->missing == 1)
          t.parent = std::move(held);
      } else {
        t.reachError = errno != 0 ? errno : ENOENT;
      }
    }
    t.real = std::move(real);
  }
  co_return t;
}

asio::awaitable<filterRouter::Verdict> filterRouter::decide(http::Request& req) const {
  // The address lists judge the connection's peer, never a header the client can set. Without
  // lists every address is served, and the peer's text is not needed.
  const AddressLists& lists = addressLists();
  if (!lists.banList.empty() || !lists.allowList.empty()) {
    std::string peer = http::endpointText(req.peerEndpoint());
    if (!isAddressServed(std::string_view(peer).substr(0, peer.find(':')), lists))
      co_return verdict(Verdict::RefuseAddress, nullptr);
  }
  if (isCrossSiteWrite(req)) co_return verdict(Verdict::CrossSite, nullptr);

  // HEAD is judged as GET, so that it tells what a GET would get and nothing more.
  const std::string_view method = http::routedMethod(req.method());
  const RouteEntry* entry = table.find(method, req.path());
  if (entry && entry->bodyLimit > 0 && !co_await req.bodyWithin(entry->bodyLimit))
    co_return verdict(Verdict::TooLarge, entry);
  const AccessRule& rule = entry ? entry->rule : kMaskedByRoot;
  if (rule.access == Access::Public) co_return pass(entry, method);

  // An invalid token is refused even where the guest would pass, so that a browser with an
  // expired session is told to log in again.
  Identity who = whoami(req);
  if (who.invalidToken) co_return verdict(Verdict::InvalidToken, entry);
  req.account = who.account;
  if (rule.access == Access::Session) co_return pass(entry, method);

  http::JudgedTarget target = co_await judgeTarget(rule, entry, req);
  std::string mask = authority().getAccessMask(who.account, target.top);
  req.judged = std::move(target);
  if (!allowedByMask(method, mask)) co_return verdict(Verdict::NoPrivilege, entry);
  // The server's own state folder is in no share, whatever the spelling or the links on the
  // way; a removal or a rename of a folder it lies in would take it along.
  if (req.judged->inStateDir) co_return verdict(Verdict::Hidden, entry);
  if (req.judged->holdsStateDir && rule.finalLink == FinalLink::AsEntry)
    co_return verdict(Verdict::HoldsState, entry);
  co_return pass(entry, method);
}

asio::awaitable<void> filterRouter::operator()(http::Response& res, http::Request& req) const {
  Verdict v = co_await decide(req);
  switch (v.kind) {
    case Verdict::RefuseAddress:
      co_await refuseAddress(res);
      co_return;
    case Verdict::CrossSite:
      // A WebDAV client keeps being told how to authenticate, refused or not.
      if (webdav::underPrefix(req.path()) && req.method() != "OPTIONS") webdav::addChallenge(res);
      co_await responseError(res, req, 403, kForbidden);
      co_return;
    case Verdict::TooLarge:
      // The rest of the body is not worth reading.
      res.closeAfter();
      co_await responseError(res, req, 413, "request body too large");
      co_return;
    case Verdict::InvalidToken:
      clearSessionCookies(res, req);
      co_await responseError(res, req, 401, "invalid token");
      co_return;
    case Verdict::NoPrivilege:
      // Refused on a field that came before the file parts: the rest of the body stays
      // unread and the connection ends with the answer.
      if (!req.bodyDone()) res.closeAfter();
      co_await responseError(res, req, 403, "has no privilege");
      co_return;
    case Verdict::Hidden:
      if (!req.bodyDone()) res.closeAfter();
      co_await answerAsMissing(res, req, v.entry);
      co_return;
    case Verdict::HoldsState:
      co_await responseError(res, req, 403, kForbidden);
      co_return;
    case Verdict::ByGate: {
      const http::Params none;
      co_await v.entry->handler(res, req, none);
      co_return;
    }
    case Verdict::ToRouter:
      co_await router.serve(res, req);
      co_return;
  }
}

std::optional<std::string> judgedPath(const http::Request& req) {
  if (!req.judged || !req.judged->decoded) return std::nullopt;
  if (req.judged->path.find('\0') != std::string::npos) return std::nullopt;
  return req.judged->path;
}

asio::awaitable<void> sharedDownload(http::Response& res, http::Request& req, const http::Params&) {
  static const std::string kNone;
  const std::string& virt = req.judged ? req.judged->path : kNone;
  // The gate mapped the path, and opened what it judged.
  const std::string& real = req.judged && req.judged->real ? *req.judged->real : kNone;
  if (real.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  const http::JudgedTarget* judged = req.judged ? &*req.judged : nullptr;
  if (!judged || !judged->entry || !judged->realStat) {
    // Nothing the gate could open: the path's own answers first, then why it failed.
    const int err = judged && judged->reachError != 0 ? judged->reachError : ENOENT;
    co_await http::serveMissing(res, req, err);
    logDownload(req, virt, res);
    co_return;
  }
  http::ServeOptions options;
  options.known = &*judged->realStat;
  options.entryFd = judged->entry->get();
  if (judged->resolved) options.entryPath = &*judged->resolved;
  co_await http::serveFile(res, req, real, options);
  logDownload(req, virt, res);
}

}  // namespace tavu
