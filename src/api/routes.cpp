#include "api/routes.h"

#include "access/authority.h"
#include "api/handlers.h"
#include "api/session.h"
#include "api/shares.h"
#include "http/router.h"
#include "tus/handlers.h"
#include "web/asset_route.h"
#include "web/pages.h"
#include "webdav/gate.h"

namespace tavu {

bool RouteEntry::covers(std::string_view path) const {
  std::string_view b = base();
  bool catchAll = pattern.find('*') != std::string::npos;
  if (path == b) return true;
  if (!catchAll && rule.reach == Reach::Exact) return false;
  // "/x" covers "/x/..." but never "/xy"; a base of "/" would cover everything, so "/" itself
  // only ever reaches "/".
  return b != "/" && path.size() > b.size() && path.starts_with(b) && path[b.size()] == '/';
}

std::string_view RouteEntry::base() const {
  std::string_view b(pattern);
  b = b.substr(0, b.find('*'));
  if (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return b;
}

namespace {

bool needMet(Need need, std::string_view method, const std::string& mask) {
  switch (need) {
    case Need::ByMethod:
      if (method == "GET") return !hasNonePermission(mask);
      if (method == "POST") return hasWritePermission(mask);
      if (method == "DELETE") return hasDeletePermission(mask);
      return true;  // the router answers other methods itself
    case Need::Read:
      return !hasNonePermission(mask);
    case Need::Write:
      return hasWritePermission(mask);
    case Need::Delete:
      return hasDeletePermission(mask);
    case Need::Nothing:
      return true;
  }
  return false;
}

}  // namespace

bool masksAllow(const AccessRule& rule, std::string_view method, const std::string& mask,
                const std::optional<std::string>& destinationMask, bool leaves, bool replaces) {
  if (!needMet(rule.need, http::routedMethod(method), mask)) return false;
  if (replaces && !hasDeletePermission(mask)) return false;
  if (rule.pairing == Pairing::None || !destinationMask) return true;
  // Leaving its top path takes the entry away from there: that needs the delete right.
  if (rule.pairing == Pairing::Move && leaves && !hasDeletePermission(mask)) return false;
  return hasWritePermission(*destinationMask);
}

const RouteEntry* RouteTable::find(std::string_view requestMethod, std::string_view path) const {
  const std::string_view method = http::routedMethod(requestMethod);
  for (const RouteEntry& e : entries_)
    if ((e.method.empty() || e.method == method) && e.covers(path)) return &e;
  for (const RouteEntry& e : entries_)
    if (e.covers(path)) return &e;
  return nullptr;
}

void RouteTable::registerOn(http::Router& router) const {
  for (const RouteEntry& e : entries_)
    if (e.servedBy == ServedBy::Router && e.handler) router.add(e.method, e.pattern, e.handler);
}

// One line per route: method, pattern, access rule, handler, and, for the spaces the gate
// answers itself, ServedBy::Gate. The order is the order of the router's table; it shows in
// Allow headers. A line marked ROUTE waits for its handler: put it in place of the {} (the
// rule already holds).
const RouteTable& routeTable() {
  constexpr AccessRule filepath = maskedByField("filepath", Decode::Again);
  // Many entries into the folder `to`: a move takes each away from where it is (the delete
  // right where it leaves its top path), a copy reads each; both write into the folder.
  constexpr AccessRule move = pairedWithField(
      Pairing::Move, "to",
      needing(Need::Nothing, ofEveryValue(takingItAway(maskedByField("from", Decode::Again)))));
  constexpr AccessRule copy = pairedWithField(
      Pairing::Copy, "to", needing(Need::Read, ofEveryValue(maskedByField("from", Decode::Again))));
  static const RouteTable table = [&] {
    std::vector<RouteEntry> rows = {
        {"GET", "/", kPublicPage, myRender("filelist")},
        {"GET", "/contact", kPublicPage, myRender("contact")},
        {"GET", "/donate", kPublicPage, myRender("donate")},
        {"POST", "/tavu/session", kPublic, login, ServedBy::Router, kShortFormLimit},
        {"DELETE", "/tavu/session", kPublic, logout},
        {"GET", "/tavu/files", kSessionOnly, listfile},
        {"DELETE", "/tavu/rmfiles", takingItAway(filepath), deletefile},
        {"POST", "/tavu/newdir", filepath, createDir, ServedBy::Router, kShortFormLimit},
        {"POST", "/tavu/newtext", filepath, newtext},
        {"GET", "/tavu/downloaddir/*dir", maskedByPathRestLessZip(), downloadDir},
        {"POST", "/tavu/upload", maskedByField("folder", Decode::Again), upload},
        {"GET", "/tavu/exist", maskedByField("file", Decode::AsParsed), isexist, ServedBy::Router,
         kShortFormLimit},
        {"POST", "/tavu/rename",
         renamedByField("new", takingItAway(maskedByField("old", Decode::Again))), rename,
         ServedBy::Router, kShortFormLimit},
        {"GET", "/tavu/preview", maskedByField("file", Decode::AsParsed), previewHandler},
        {"POST", "/tavu/updatetext", filepath, updatetext},
        {"GET", "/tavu/search", kSessionOnly, search},
        {"POST", "/tavu/move", move, moveEntries, ServedBy::Router, kEntryListLimit},
        {"POST", "/tavu/copy", copy, copyEntries, ServedBy::Router, kEntryListLimit},
        {"POST", "/tavu/downloadfiles",
         needing(Need::Read, ofEveryValue(maskedByField("files", Decode::Again))), downloadFiles,
         ServedBy::Router, kEntryListLimit},
        {"POST", "/tavu/shares",
         forNamedAccounts(needing(Need::Read, maskedByField("path", Decode::Again))), createShare,
         ServedBy::Router, kShortFormLimit},
        {"GET", "/tavu/shares", forNamedAccounts(kSessionOnly), listShares},
        {"DELETE", "/tavu/shares", forNamedAccounts(kSessionOnly), revokeShare, ServedBy::Router,
         kShortFormLimit},
        {"GET", "/asset/*filepath", kPublic, serveAsset},
        // Not on the router: shared-file downloads, resumable uploads and WebDAV, one entry
        // per method.
        {"GET", "/tavu/shared", readingTheEntry(maskedByPathRest()), sharedDownload,
         ServedBy::Gate},
        // Share links: the link in the path is the identity; the gate answers them too.
        {"GET", "/s/*share", throughShareLink(Need::Read), serveShare, ServedBy::Gate},
        {"POST", "/s/*share", throughShareLink(Need::Nothing), unlockShare, ServedBy::Gate,
         kShortFormLimit},
    };
    const std::vector<RouteEntry>& uploads = tus::uploadRoutes();
    rows.insert(rows.end(), uploads.begin(), uploads.end());
    const std::vector<RouteEntry>& dav = webdav::webdavRoutes();
    rows.insert(rows.end(), dav.begin(), dav.end());
    return RouteTable(std::move(rows));
  }();
  return table;
}

void registerRoutes(http::Router& router) { routeTable().registerOn(router); }

}  // namespace tavu
