#include "webdav/gate.h"

#include "access/authority.h"
#include "access/judged_place.h"
#include "access/resolved_top.h"
#include "api/session.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "paths/mul_path_mgr.h"
#include "webdav/dav_path.h"
#include "webdav/handler.h"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

namespace tavu::webdav {

namespace {

// The top path of what a resource path really reaches: a link inside the served directory
// that leads into another top-level entry is judged by that entry. The served directory is
// the one share this resolution knows, so a link that leaves it keeps the entry it sits in.
// `stateReach` receives where the path leads with respect to the server's state folder.
// `reached`, when given, receives what the resolution opened.
std::string judgedTop(const ResourcePath& p, FinalLink final, fs::StateDirReach& stateReach,
                      std::optional<Reached>* reached = nullptr) {
  stateReach = fs::StateDirReach::Apart;
  static const MulPathMgr served = [] {
    MulPathMgr m;
    if (!mulPathMgr().SubRootPaths.empty()) m.SubRootPaths = {mulPathMgr().SubRootPaths.front()};
    return m;
  }();
  static const ResolvedTop resolver(served);
  if (served.SubRootPaths.empty()) return topPathOf(p);
  if (p.empty()) {
    if (reached) *reached = ResolvedTop::reach(served.SubRootPaths.front(), FinalLink::Follow);
    return "/";
  }
  auto top =
      resolver.topOf(realOf(served.SubRootPaths.front(), p), final, &stateReach, nullptr, reached);
  return top.value_or(topPathOf(p));
}

// An account that may delete where a lock is rooted may also break another's lock there.
Principal principalOf(const Authority& auth, const std::string& account) {
  Principal who;
  who.account = account;
  who.mayBreakLock = [&auth, account](const ResourcePath& lockRoot) {
    fs::StateDirReach ignored;
    return hasDeletePermission(
        auth.getAccessMask(account, judgedTop(lockRoot, FinalLink::AsEntry, ignored)));
  };
  return who;
}

}  // namespace

void addChallenge(http::Response& res) {
  if (!authority().accounts.empty())
    res.setHeader("WWW-Authenticate", "Basic realm=\"Restricted\"");
}

bool underPrefix(std::string_view path) {
  return resolveRequestPath(path).error != PathError::NotUnderPrefix;
}

std::optional<http::JudgedTarget> judgeResource(TargetFrom from, FinalLink finalLink,
                                                const http::Request& req) {
  ResourcePath path;
  if (from == TargetFrom::DavDestination) {
    auto d = resolveDestination(req.header("Destination"), req.header("Host"));
    if (d.error != DestinationError::None) return std::nullopt;
    path = std::move(d.path);
  } else {
    PathResult p = resolveRequestPath(req.path());
    if (p.error != PathError::None) {
      http::JudgedTarget root;
      root.top = "/";
      root.decoded = false;
      return root;
    }
    path = std::move(p.path);
  }
  fs::StateDirReach reach = fs::StateDirReach::Apart;
  // What the judgement opened goes on to the handler, which reads and writes through it.
  std::optional<Reached> reached;
  std::string top = judgedTop(path, finalLink, reach, &reached);
  http::JudgedTarget judged;
  judged.path = path;
  judged.top = std::move(top);
  holdReached(judged, std::move(reached));
  judged.inStateDir = reach == fs::StateDirReach::Inside;
  judged.holdsStateDir = reach == fs::StateDirReach::Holds;
  return judged;
}

namespace {

// A method's entry point: the gate has judged the request by the entry's rule.
asio::awaitable<void> serveMethod(http::Response& res, http::Request& req,
                                  DavHandler::Method method) {
  const Authority& auth = authority();
  const std::string account = req.account;
  const Principal who = principalOf(auth, account);
  // Top-level entries whose mask is empty for the account stay out of listings, at every
  // depth; the answer per top path is kept for the request.
  std::map<std::string, bool, std::less<>> decided;
  HiddenFilter hidden = [&](const ResourcePath& rp) {
    if (rp.empty()) return false;
    std::string t = topPathOf(rp);
    auto it = decided.find(t);
    if (it == decided.end()) it = decided.emplace(t, auth.getAccessMask(account, t).empty()).first;
    return it->second;
  };
  co_await davHandler().serve(res, req, hidden, who, method);
}

http::Handler methodHandler(DavHandler::Method method) {
  return [method](http::Response& res, http::Request& req, const http::Params&) {
    return serveMethod(res, req, method);
  };
}

// A rule of the WebDAV space: Basic authentication, the resource of the request path.
constexpr AccessRule dav(Need need, FinalLink finalLink = FinalLink::Follow) {
  AccessRule rule{Access::Masked, TargetFrom::DavPath};
  rule.need = need;
  rule.auth = Auth::Basic;
  rule.finalLink = finalLink;
  return rule;
}

// MOVE and COPY also judge the resource their Destination names; it is replaced, never
// written through when it is a link.
constexpr AccessRule toDestination(Pairing pairing, AccessRule rule) {
  rule.pairing = pairing;
  rule.destinationFrom = TargetFrom::DavDestination;
  return rule;
}

}  // namespace

const std::vector<RouteEntry>& webdavRoutes() {
  using M = DavHandler;
  static const std::string prefix(kPrefix);
  auto row = [](const char* method, AccessRule rule, DavHandler::Method m) {
    return RouteEntry{method, prefix, rule, methodHandler(m), ServedBy::Gate};
  };
  static const std::vector<RouteEntry> rows = {
      // Clients ask before they authenticate.
      row("OPTIONS",
          {Access::Public,
           TargetFrom::DavPath,
           {},
           Decode::AsParsed,
           Reach::Below,
           FinalLink::Follow,
           Need::Nothing,
           Auth::Basic},
          &M::options),
      row("GET", dav(Need::Read), &M::get),  // and HEAD
      row("POST", dav(Need::Write), &M::get),
      // A replacement, a removal and a move act on a link itself, not on what it leads to.
      row("PUT", dav(Need::Write, FinalLink::AsEntry), &M::put),
      row("DELETE", takingItAway(dav(Need::Delete)), &M::remove),
      row("MKCOL", dav(Need::Write), &M::mkcol),
      row("COPY", toDestination(Pairing::Copy, dav(Need::Read)), &M::copy),
      row("MOVE", toDestination(Pairing::Move, takingItAway(dav(Need::Write))), &M::move),
      row("PROPFIND", dav(Need::Read), &M::propfind),
      row("PROPPATCH", dav(Need::Write), &M::proppatch),
      row("LOCK", dav(Need::Write), &M::lock),
      // Only the principal that took a lock can submit its token.
      row("UNLOCK", dav(Need::Nothing), &M::unlock),
      // Any other method, once authenticated, is told which ones there are.
      row("", dav(Need::Nothing), &M::notAllowed),
  };
  return rows;
}

const std::string& allowHeader() {
  static const std::string allow = [] {
    std::string out;
    for (const RouteEntry& e : webdavRoutes()) {
      if (e.method.empty()) continue;
      if (!out.empty()) out += ", ";
      out += e.method;
      if (e.method == "GET") out += ", HEAD";
    }
    return out;
  }();
  return allow;
}
}  // namespace tavu::webdav
