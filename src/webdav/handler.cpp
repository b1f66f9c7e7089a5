/*
 * Serves as the common path for WebDAV requests and holds the helpers the method implementations
 * share. A request enters through serve, which resolves its path, gathers what the methods need in
 * a Ctx, takes the resource's status from what the gate opened, weighs the If header and then
 * calls the method the route named. That order matters: checkIf reads the status in c.info, and
 * lockedBy relies on the tokens checkIf leaves in c.tokens. The lock table and property store
 * belong to the one process-wide handler, so all requests share them.
 */
#include "webdav/handler.h"

#include "api/session.h"
#include "fs/state_dir.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "webdav/gate.h"
#include "webdav/if_header.h"
#include "webdav/multistatus.h"

#include <fcntl.h>

#include <charconv>

namespace tavu::webdav {

// root is copied into root_ before it is moved into props_. This relies on root_ being declared
// ahead of props_, since members are initialised in declaration order.
DavHandler::DavHandler(std::string root) : root_(root), props_(std::move(root)) {}

DavHandler& davHandler() {
  // The root is read once, at the first call; later changes to SubRootPaths do not reach this
  // handler.
  static DavHandler handler(mulPathMgr().SubRootPaths.empty() ? std::string(".")
                                                              : mulPathMgr().SubRootPaths.front());
  return handler;
}

asio::awaitable<void> sendStatus(http::Response& res, int status) {
  res.setStatus(status);
  // These answers go out with an empty body; other statuses carry their reason phrase as a line of
  // text.
  if (status == 204 || status == 304 || (status >= 200 && status < 300)) {
    co_await res.send({});
    co_return;
  }
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  co_await res.send(std::string(http::reasonPhrase(status)) + "\n");
}

asio::awaitable<void> sendLocked(http::Response& res, const LockInfo& l) {
  std::string href = "<D:href>";
  appendXmlEscaped(href, hrefOf(l.root, false));
  href += "</D:href>";
  co_await sendDavError(res, 423, "lock-token-submitted", href);
}

int DavHandler::checkIf(Ctx& c) {
  std::string_view header = c.req.header("If");
  if (header.empty()) {
    // With no header the token list is present but empty, so lockedBy treats every conflicting
    // lock as not submitted.
    c.tokens.emplace();
    return 0;
  }
  auto lists = parseIfHeader(header);
  if (!lists) return 400;
  c.tokens = submittedTokens(*lists);
  std::string host(c.req.header("Host"));
  auto lookup = [&](const std::string& tag) -> std::optional<IfResourceState> {
    ResourcePath p;
    // An untagged list speaks of the request's own resource; a tagged one names its resource by
    // URL, resolved like a Destination header.
    if (tag.empty()) {
      p = c.path;
    } else {
      auto d = resolveDestination(tag, host);
      if (d.error != DestinationError::None) return std::nullopt;
      p = std::move(d.path);
    }
    IfResourceState st;
    // The request's own resource keeps the status serve took from the gate, so conditions and
    // method see the same state; others are looked up by path.
    EntryInfo e = p == c.path ? c.info : statPath(realOf(root_, p));
    st.exists = e.exists;
    if (e.exists) st.etag = etagOf(e);
    for (auto& l : locks_.covering(p)) st.lockTokens.push_back(l.token);
    return st;
  };
  // Conditions are evaluated against all covering locks, whoever holds them; the principal matters
  // only for the tokens kept below.
  if (!evaluateIf(*lists, lookup)) return 412;
  // Naming a token is no proof of holding it: only the principal that took a lock submits
  // its token, whatever the If header's conditions matched.
  std::erase_if(*c.tokens, [&](const std::string& t) {
    auto l = locks_.find(t);
    // A token that matches no lock stays in the list.
    return l && l->principal != c.who.account;
  });
  return 0;
}

// A caller changing a folder's membership, as copyMove does, asks about the tree with deep set and
// about the parent without it.
std::optional<LockInfo> DavHandler::lockedBy(Ctx& c, const ResourcePath& p, bool deep) {
  static const std::vector<std::string> kNone;
  auto found = locks_.conflicts(p, deep, c.tokens ? *c.tokens : kNone);
  if (found.empty()) return std::nullopt;
  return found.front();
}

asio::awaitable<DavHandler::XmlBody> DavHandler::readXmlBody(Ctx& c) {
  XmlBody out;
  // A body announced as too large is refused before any of it is read.
  std::string_view announced = c.req.header("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
  // A length too big for 64 bits counts as too large. One that is no number, such as "abc", passes
  // on to readBodyAll, which applies the same limit while reading.
  if (!announced.empty() &&
      (ec == std::errc::result_out_of_range || (ec == std::errc() && length > kMaxXmlBody))) {
    out.status = 413;
    // The body is still unread, so its bytes could otherwise be taken for the next request on this
    // connection.
    c.res.closeAfter();
    co_return out;
  }
  auto text = co_await c.req.readBodyAll(kMaxXmlBody);
  if (!text) {
    out.status = c.req.bodyFailed() ? 400 : 413;
    c.res.closeAfter();
    co_return out;
  }
  bool blank = text->find_first_not_of(" \t\r\n") == std::string::npos;
  // Status 0 with no root is how lock recognises a refresh.
  if (blank) co_return out;
  auto parsed = parseXml(*text);
  if (!parsed.root) {
    out.status = parsed.error == XmlError::TooManyNodes ? 413 : 400;
    co_return out;
  }
  out.root = std::move(parsed.root);
  co_return out;
}

std::string DavHandler::activeLockXml(const LockInfo& l, bool collection) const {
  std::string x = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  x += l.scope == LockScope::Exclusive ? "<D:exclusive/>" : "<D:shared/>";
  x += "</D:lockscope><D:depth>";
  x += l.infinite ? "infinity" : "0";
  x += "</D:depth>";
  // Inserted unescaped because lock stores it as already serialised XML; the token and the href
  // are escaped here.
  x += l.ownerXml;
  x += "<D:timeout>Second-" + std::to_string(l.secondsLeft(LockSystem::Clock::now())) +
       "</D:timeout><D:locktoken><D:href>";
  appendXmlEscaped(x, l.token);
  x += "</D:href></D:locktoken><D:lockroot><D:href>";
  appendXmlEscaped(x, hrefOf(l.root, collection));
  x += "</D:href></D:lockroot></D:activelock>";
  return x;
}

void DavHandler::logChange(const Ctx& c, std::string_view what) const {
  log::info(logPrefix(c.req, c.who.account) + std::string(what));
}

std::string logPath(const ResourcePath& p) {
  std::string out(kPrefix);
  out += '/';
  out += p;
  return out;
}

Place judgedPlace(const std::optional<http::JudgedTarget>& j, const ResourcePath& p) {
  Place at;
  // The default Place tests false, which copyMove and lock turn into an error status.
  if (!j || j->path != p || !j->resolved) return at;
  // The served directory holds its own side file, under the name ".".
  static_cast<JudgedPlace&>(at) = p.empty() ? placeInJudged(*j, ".") : placeOfJudged(*j);
  return at;
}

// The status of what the gate judged the request by, where it opened that: a link swapped in
// since is not followed. For the entries a method replaces or removes, which are not held,
// their status by name in the directory the gate held.
EntryInfo DavHandler::judgedInfo(const Ctx& c) const {
  const std::optional<http::JudgedTarget>& j = c.req.judged;
  const std::string_view m = c.req.method();
  if (!j || j->path != c.path) return statPath(c.real);
  if (m == "DELETE" || m == "MOVE" || m == "PUT") {
    Place at = judgedPlace(j, c.path);
    if (at) return statAt(at);
  }
  if (j->entry) return statFd(j->entry->get());
  EntryInfo missing;
  // Nothing was opened: the error the gate met is kept, or ENOENT when it recorded none.
  missing.error = j->reachError != 0 ? j->reachError : ENOENT;
  return missing;
}

// The pointer is borrowed from the request's judgement and must not outlive it.
const fs::UniqueFd* DavHandler::judgedEntry(const Ctx& c) {
  const std::optional<http::JudgedTarget>& j = c.req.judged;
  if (!j || j->path != c.path || !j->entry) return nullptr;
  return j->entry.get();
}

asio::awaitable<void> DavHandler::notAllowed(Ctx& c) {
  c.res.setHeader("Allow", allowHeader());
  co_await sendStatus(c.res, 405);
}

asio::awaitable<void> DavHandler::serve(http::Response& res, http::Request& req,
                                        const HiddenFilter& hidden, const Principal& who,
                                        Method method) {
  PathResult pr = resolveRequestPath(req.path());
  if (pr.error == PathError::NotUnderPrefix) {
    co_await sendStatus(res, 404);
    co_return;
  }
  if (pr.error == PathError::Traversal) {
    co_await sendStatus(res, 400);
    co_return;
  }
  // Ctx refers to res, req, hidden and who without copying, so they must live until the awaited
  // method finishes.
  Ctx c{res, req, std::move(pr.path), hidden, who, {}, {}, {}};
  c.real = realOf(root_, c.path);
  std::string_view m = req.method();
  // OPTIONS is answered before the resource's status or the If header is looked at.
  if (method == &DavHandler::options) {
    co_await options(c);
    co_return;
  }
  // The server's own files (content in progress, property side files) are no client's to
  // read, change or make: they are not there, and a new one is refused.
  if (holdsOwnName(c.path)) {
    co_await sendStatus(res, m == "PUT" || m == "MKCOL" || m == "LOCK" ? 403 : 404);
    co_return;
  }
  c.info = judgedInfo(c);
  if (c.info.exists && !c.info.dir && fs::isStateFile(c.info.dev, c.info.ino, c.info.links)) {
    co_await sendStatus(res, 404);
    co_return;
  }
  int pre = checkIf(c);
  if (pre != 0) {
    co_await sendStatus(res, pre);
    co_return;
  }
  co_await (this->*method)(c);
}

}  // namespace tavu::webdav
