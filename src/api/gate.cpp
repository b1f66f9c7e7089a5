#include "api/gate.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

#include <sys/stat.h>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/judged_place.h"
#include "access/resolved_top.h"
#include "api/error_reply.h"
#include "api/file_names.h"
#include "api/handlers.h"
#include "api/session.h"
#include "api/share_gate.h"
#include "api/shares.h"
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
#include "tus/handlers.h"
#include "tus/judge.h"
#include "webdav/gate.h"
#include "webdav/handler.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> refuseAddress(http::Response& res) {
  co_await http::sendPlainText(res, 403, "Forbidden\n");  // exact text
}

// WebDAV clients are answered in their own terms: a status and no JSON.
bool davFace(const RouteEntry* entry) { return entry && entry->rule.auth == Auth::Basic; }

asio::awaitable<void> refuseDav(http::Response& res) {
  res.setStatus(403);
  co_await res.send({});
}

// Methods that change nothing: those HTTP calls safe, and WebDAV's PROPFIND. Every other
// method may write, whichever route takes it.
bool isSafeMethod(std::string_view method) {
  static constexpr std::string_view kSafe[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND"};
  return std::find(std::begin(kSafe), std::end(kSafe), method) != std::end(kSafe);
}

// A browser tells which page a request comes from. A write that a page of another site makes
// the browser send carries the visitor's session and address, which would let any site act
// with the rights of whoever visits it. Scripts and WebDAV clients send neither header.
bool isCrossSiteWrite(const http::Request& req) {
  if (isSafeMethod(req.method())) return false;
  if (http::iequals(req.header("Sec-Fetch-Site"), "cross-site")) return true;
  if (!req.headers().has("Origin")) return false;
  return !http::sameOrigin(req.header("Origin"), req.header("Host"), req.secure());
}

// What each route answers for an entry that is not there: the server's state folder gets the
// same answer, so that nothing tells it apart from a name that was never there.
asio::awaitable<void> answerAsMissing(http::Response& res, http::Request& req,
                                      const RouteEntry* entry) {
  const std::string_view pattern = entry ? std::string_view(entry->pattern) : std::string_view();
  if (davFace(entry)) {
    co_await webdav::sendStatus(res, 404);
  } else if (tus::isUploadsEntry(entry)) {
    co_await tus::answerAsMissing(res, req);
  } else if (pattern == "/tavu/shared") {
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

namespace {

// The judgement of one virtual path of the API's shares; by the root, its top path alone.
http::JudgedTarget judgeVirtual(std::string path, bool decoded, bool byRoot, FinalLink finalLink) {
  http::JudgedTarget t;
  if (byRoot) {
    t.path = std::move(path);
    const MulPathMgr& mgr = mulPathMgr();
    t.top = getTopPath(t.path, mgr, mgr.realPath(t.path));
  } else {
    t = judgeVirtualPath(std::move(path), finalLink);
  }
  t.decoded = decoded;
  return t;
}

// A field's value as the target path: an undecodable one is judged as the root (`decoded`
// false), and its handler then refuses it.
http::JudgedTarget judgeField(const std::string& value, Decode decode, FinalLink finalLink) {
  if (decode == Decode::AsParsed) return judgeVirtual(value, true, false, finalLink);
  std::optional<std::string> decoded = http::decodeQueryComponent(value);
  const bool ok = decoded.has_value();
  return judgeVirtual(std::move(decoded).value_or(std::string()), ok, false, finalLink);
}

// The target of a rule that takes it from the request's path: judged at once, nothing to read.
bool judgedFromPath(TargetFrom from) {
  return from == TargetFrom::Root || from == TargetFrom::PathRest ||
         from == TargetFrom::PathRestLessZip;
}

http::JudgedTarget judgeFromPath(TargetFrom from, FinalLink finalLink, const RouteEntry* entry,
                                 const http::Request& req) {
  if (from == TargetFrom::Root) return judgeVirtual("/", true, true, finalLink);
  std::string_view base = entry ? entry->base() : std::string_view();
  std::string path = req.path().substr(std::min(base.size(), req.path().size()));
  if (from == TargetFrom::PathRestLessZip && path.size() >= 4 && path.ends_with(".zip"))
    path.resize(path.size() - 4);
  if (entry && entry->rule.readsEntry && finalLink == FinalLink::Follow)
    return judgeVirtualPathToRead(std::move(path));
  return judgeVirtual(std::move(path), true, false, finalLink);
}

asio::awaitable<std::optional<http::JudgedTarget>> judgeOne(TargetFrom from, std::string_view field,
                                                            Decode decode, FinalLink finalLink,
                                                            const RouteEntry* entry,
                                                            http::Request& req) {
  switch (from) {
    case TargetFrom::Root:
    case TargetFrom::PathRest:
    case TargetFrom::PathRestLessZip:
      co_return judgeFromPath(from, finalLink, entry, req);
    case TargetFrom::Field: {
      std::optional<std::string> v = co_await req.formValue(field);
      co_return judgeField(v.value_or(std::string()), v ? decode : Decode::AsParsed, finalLink);
    }
    case TargetFrom::DavPath:
    case TargetFrom::DavDestination:
      co_return webdav::judgeResource(from, finalLink, req);
    case TargetFrom::NameBeside:
      break;  // judged beside the first target
    case TargetFrom::UploadMetadata:
    case TargetFrom::UploadRecord: {
      tus::UploadJudgement u =
          from == TargetFrom::UploadMetadata ? tus::judgeCreation(req) : tus::judgeUpload(req);
      http::JudgedTarget t;
      if (u.unseen) {
        t.top = "/";
        t.unseen = true;
      } else {
        t = judgeVirtual(std::move(u.folder), u.decoded, false, finalLink);
        t.replaces = u.replaces;
      }
      co_return t;
    }
    case TargetFrom::Share:
      break;  // judged with the share link, in decide
  }
  co_return std::nullopt;
}

// The new name of a renamed entry, in the folder the entry was judged in. A top-level entry
// renamed leaves the rule of its old name for that of the new one. nullopt for anything but
// a plain name: the handler refuses it.
std::optional<http::JudgedTarget> judgeNameBeside(const http::JudgedTarget& entry,
                                                  const std::optional<std::string>& value) {
  std::optional<std::string> name = decodePathField(value);
  if (!name || !isPlainName(*name) || !entry.real || entry.real->empty()) return std::nullopt;
  const std::string dir = entry.resolved ? parentDir(*entry.resolved) : parentDir(*entry.real);
  http::JudgedTarget t;
  t.path = *name;
  t.top = ResolvedTop(mulPathMgr()).topOfResolved(joinClean(dir, *name)).value_or(entry.top);
  return t;
}

}  // namespace

asio::awaitable<std::vector<http::JudgedTarget>> judgeTargets(const AccessRule& rule,
                                                              const RouteEntry* entry,
                                                              http::Request& req) {
  std::vector<http::JudgedTarget> targets;
  if (rule.everyValue && rule.from == TargetFrom::Field) {
    for (const std::string& v : co_await req.formValues(rule.field))
      targets.push_back(judgeField(v, rule.decode, rule.finalLink));
    co_return targets;
  }
  std::optional<http::JudgedTarget> t =
      co_await judgeOne(rule.from, rule.field, rule.decode, rule.finalLink, entry, req);
  if (t) targets.push_back(std::move(*t));
  co_return targets;
}

bool judgedMayReplace(const http::Request& req) {
  if (!req.judged) return false;
  const RouteEntry* entry = routeTable().find(req.method(), req.path());
  const AccessRule& rule = entry ? entry->rule : kMaskedByRoot;
  return masksAllow(rule, req.method(), authority().getAccessMask(req.account, req.judged->top),
                    std::nullopt, false, true);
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

  if (rule.auth == Auth::ShareToken) {
    // The link is the identity: no session is asked, and none is looked at.
    switch (judgeShareLink(req, entry ? entry->base() : "", rule.need != Need::Nothing)) {
      case ShareAccess::Missing:
        co_return verdict(Verdict::ShareMissing, entry);
      case ShareAccess::Locked:
        co_return verdict(Verdict::ShareLocked, entry);
      case ShareAccess::Open:
        co_return pass(entry, method);
    }
  }

  if (rule.auth == Auth::Basic) {
    std::optional<std::string> account = co_await basicAccount(req);
    if (!account) co_return verdict(Verdict::NotAuthorized, entry);
    req.account = std::move(*account);
  } else {
    // An invalid token is refused even where the guest would pass, so that a browser with an
    // expired session is told to log in again.
    Identity who = whoami(req);
    if (who.invalidToken) co_return verdict(Verdict::InvalidToken, entry);
    req.account = std::move(who.account);
  }
  if (rule.namedOnly && req.account.empty()) co_return verdict(Verdict::NoPrivilege, entry);
  if (rule.access == Access::Session) co_return pass(entry, method);
  if (rule.everyValue && rule.from == TargetFrom::Field &&
      (co_await req.formValues(rule.field)).size() > kMaxJudgedValues)
    co_return verdict(Verdict::TooLarge, entry);

  std::vector<http::JudgedTarget> targets;
  if (judgedFromPath(rule.from) && !rule.everyValue) {
    // Most requests (every download): no coroutine for what needs nothing read.
    targets.push_back(judgeFromPath(rule.from, rule.finalLink, entry, req));
  } else {
    targets = co_await judgeTargets(rule, entry, req);
  }
  std::optional<http::JudgedTarget> destination;
  // A field names the folder entries go into, reached as a listing reaches it; a WebDAV
  // Destination names the new entry itself, and a rename's new name the entry in its folder.
  const bool intoFolder = rule.destinationFrom == TargetFrom::Field;
  if (rule.pairing != Pairing::None && rule.destinationFrom == TargetFrom::NameBeside) {
    if (!targets.empty())
      destination = judgeNameBeside(targets.front(), co_await req.formValue(rule.destinationField));
  } else if (rule.pairing != Pairing::None) {
    destination =
        co_await judgeOne(rule.destinationFrom, rule.destinationField, Decode::Again,
                          intoFolder ? FinalLink::Follow : FinalLink::AsEntry, entry, req);
  }
  const Authority& auth = authority();
  std::optional<std::string> destinationMask;
  if (destination) destinationMask = auth.getAccessMask(req.account, destination->top);
  bool allowed = true;
  for (const http::JudgedTarget& t : targets) {
    if (t.unseen) continue;  // no mask tells anything about what is not there
    const bool leaves = destination && destination->top != t.top;
    allowed = allowed && masksAllow(rule, method, auth.getAccessMask(req.account, t.top),
                                    destinationMask, leaves, t.replaces);
  }
  // The server's own state folder is in no share, whatever the spelling or the links on the
  // way; a removal or a move of a folder it lies in would take it along, and a destination
  // that holds it would be replaced (a folder entries go into stays).
  bool hidden = destination && destination->inStateDir;
  bool holds = destination && !intoFolder && destination->holdsStateDir;
  for (const http::JudgedTarget& t : targets) {
    hidden = hidden || t.inStateDir || t.unseen;
    holds = holds || (rule.takesAway && t.holdsStateDir);
  }
  if (!targets.empty()) {
    req.judged = std::move(targets.front());
    req.judgedMore.assign(std::make_move_iterator(targets.begin() + 1),
                          std::make_move_iterator(targets.end()));
  }
  req.judgedDestination = std::move(destination);
  if (!allowed) co_return verdict(Verdict::NoPrivilege, entry);
  if (hidden) co_return verdict(Verdict::Hidden, entry);
  if (holds) co_return verdict(Verdict::HoldsState, entry);
  co_return pass(entry, method);
}

asio::awaitable<void> filterRouter::operator()(http::Response& res, http::Request& req) const {
  Verdict v = co_await decide(req);
  if (v.kind == Verdict::RefuseAddress) {
    co_await refuseAddress(res);
    co_return;
  }
  // A WebDAV client keeps being told how to authenticate, refused or not.
  const bool dav = davFace(v.entry) || (!v.entry && webdav::underPrefix(req.path()));
  if (dav && req.method() != "OPTIONS") webdav::addChallenge(res);
  // A resumable-upload client reads every answer, refusals included, in its protocol's terms.
  if (tus::isUploadsEntry(v.entry)) tus::addProtocolHeaders(res);
  switch (v.kind) {
    case Verdict::RefuseAddress:
      co_return;
    case Verdict::CrossSite:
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
    case Verdict::NotAuthorized:
      res.setStatus(401);
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      co_await res.send("Not authorized\n");  // exact text
      co_return;
    case Verdict::NoPrivilege:
      if (dav) {
        co_await refuseDav(res);
        co_return;
      }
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
      if (dav) {
        co_await refuseDav(res);
        co_return;
      }
      co_await responseError(res, req, 403, kForbidden);
      co_return;
    case Verdict::ShareMissing:
      if (!req.bodyDone()) res.closeAfter();
      co_await http::sendPlainText(res, 404, "404 page not found");  // exact text
      co_return;
    case Verdict::ShareLocked:
      if (!req.bodyDone()) res.closeAfter();
      co_await sendSharePasswordPage(res, false);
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
  options.entryReadable = judged->entryReadable;
  if (judged->resolved) options.entryPath = &*judged->resolved;
  co_await http::serveFile(res, req, real, options);
  logDownload(req, virt, res);
}

}  // namespace tavu
