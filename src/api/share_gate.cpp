/*
 * Splits a request path into token and remainder, and walks from the link to the one entry asked
 * for. judgeShareLink looks the link up, judges its entry anew, then compares the unlock cookie,
 * and only then has belowElements parse the remainder and opens what it names. The results go into
 * the request, where the share handlers pick them up; a Missing verdict leaves the request as it
 * was.
 */
#include "api/share_gate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "access/authority.h"
#include "access/judged_place.h"
#include "access/password_check.h"
#include "access/share_links.h"
#include "fs/no_links.h"
#include "fs/own_names.h"
#include "fs/state_dir.h"
#include "http/request.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace {

// Compares each cookie of that name, since a client may send several, and does not stop at a
// match: sameDigest stands left of found so that it still runs.
bool unlocked(const http::Request& req, const std::string& unlock) {
  bool found = false;
  for (const auto& [name, value] : req.cookies())
    found = (name == kShareCookie && sameDigest(value, unlock)) || found;
  return found;
}

// The path below the shared entry, as relative elements; false for any spelling but the
// plain one ("", ".", ".." elements, a NUL byte).
bool belowElements(std::string_view below, std::string& rel, bool& trailingSlash) {
  trailingSlash = below.size() > 1 && below.back() == '/';
  if (below == "/") trailingSlash = true;
  if (trailingSlash) below.remove_suffix(1);
  if (below.empty()) return true;
  if (below.front() != '/' || below.find('\0') != std::string_view::npos) return false;
  below.remove_prefix(1);
  size_t start = 0;
  // The <= gives an empty last element its turn: "/a//" has become "a/" here, and the empty piece
  // after the slash is refused. With < it would pass.
  while (start <= below.size()) {
    size_t end = below.find('/', start);
    if (end == std::string_view::npos) end = below.size();
    std::string_view e = below.substr(start, end - start);
    if (e.empty() || e == "." || e == "..") return false;
    start = end + 1;
  }
  rel = std::string(below);
  return true;
}

}  // namespace

ShareAccess judgeShareLink(http::Request& req, std::string_view base, bool unlockNeeded) {
  // The path must begin with base. With base "/s", "/s/abc/x/" leaves "/abc/x/", then token "abc"
  // and below "/x/"; "/s/abc" has an empty below.
  std::string_view rest = std::string_view(req.path()).substr(base.size());
  if (rest.size() < 2 || rest.front() != '/') return ShareAccess::Missing;
  rest.remove_prefix(1);
  const std::string_view token = rest.substr(0, rest.find('/'));
  const std::string_view below = rest.substr(token.size());

  std::optional<ShareLink> link = shareLinks().find(token, shareClockMs());
  if (!link) return ShareAccess::Missing;
  // The link lends its creator's right to read: gone with the account or the right.
  const Authority& auth = authority();
  if (!auth.accounts.contains(link->creator)) return ShareAccess::Missing;
  http::JudgedTarget shared = judgeVirtualPath(link->path, FinalLink::Follow);
  if (!shared.entry || !shared.realStat || !shared.resolved || !shared.real ||
      shared.real->empty() || shared.inStateDir ||
      hasNonePermission(auth.getAccessMask(link->creator, shared.top)))
    return ShareAccess::Missing;

  http::JudgedShare js;
  js.token = std::move(link->token);
  js.creator = std::move(link->creator);
  js.base = std::string(base) + "/" + js.token;
  js.sharedPath = cleanPath("/" + text::backslashToSlash(link->path));
  js.expiresMs = link->expiresMs;
  js.hasPassword = link->hasPassword();
  js.salt = std::move(link->salt);
  js.passwordDigest = std::move(link->passwordDigest);
  js.unlock = std::move(link->unlock);
  // Decided before the path below is looked at, so while locked a wrong path answers like a right
  // one. The link's unlock value has been moved into js, so it is read from there.
  if (unlockNeeded && js.hasPassword && !unlocked(req, js.unlock)) {
    req.judgedShare = std::move(js);
    return ShareAccess::Locked;
  }

  shared.path = js.sharedPath;
  if (unlockNeeded) {
    if (!belowElements(below, js.rel, js.trailingSlash)) return ShareAccess::Missing;
    const bool folder = S_ISDIR(shared.realStat->st_mode);
    if (!js.rel.empty()) {
      if (!folder || holdsOwnName(js.rel)) return ShareAccess::Missing;
      // Below the folder held since it was judged, refusing every link on the way.
      fs::UniqueFd fd = fs::openBelowNoLinks(shared.entry->get(), js.rel, O_PATH);
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0) return ShareAccess::Missing;
      std::string resolved = text::joinPath(*shared.resolved, js.rel);
      if (fs::stateDirReachOf(resolved) == fs::StateDirReach::Inside || fs::isStateFile(st))
        return ShareAccess::Missing;
      // These fields move on to the entry below together, so that path, stat data and descriptor
      // describe one thing; the old parent belongs to the shared entry and is dropped.
      shared.path = text::joinPath(js.sharedPath, js.rel);
      shared.real = text::joinPath(*shared.real, js.rel);
      shared.resolved = std::move(resolved);
      shared.realStat = st;
      shared.entry = std::make_shared<const fs::UniqueFd>(std::move(fd));
      shared.parent.reset();
    }
    // A file takes no trailing slash; a folder without one is let through, and serveShare
    // redirects it to the address with the slash.
    if (js.trailingSlash && !S_ISDIR(shared.realStat->st_mode)) return ShareAccess::Missing;
  }
  req.judged = std::move(shared);
  req.judgedShare = std::move(js);
  return ShareAccess::Open;
}

}  // namespace tavu
