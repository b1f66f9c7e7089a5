#pragma once
// The route table: every path the main server answers, each with the access rule the gate
// applies before its handler runs. The gate and the router both read this one table, so what
// a route needs is written once, beside the route.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/resolved_top.h"
#include "http/router.h"

namespace tavu {

// What the gate asks of a request before it reaches its handler.
enum class Access {
  Public,   // the address check only: no account, no mask
  Session,  // the account is identified (invalid credentials are refused); the handler judges
            // each entry itself
  Masked,   // the account's mask on the top path of the route's target decides
};

// How a request names its account.
enum class Auth {
  Session,  // the session cookie of the page and the API
  Basic,    // an Authorization header of the Basic scheme, as WebDAV clients send it
  // No account: the share link the path names ("/s/<token>/..."), whose creator's mask on the
  // shared entry is asked at every request; `need` says what the visitor must show (Read: the
  // link's password cookie, when it has a password; Nothing: the link alone).
  ShareToken,
};

// Where a masked route's target path comes from.
enum class TargetFrom {
  Root,             // no target: the root's mask decides
  Field,            // a form field (query string or body; the first value)
  PathRest,         // the path after the route's fixed part ("" or beginning with "/")
  PathRestLessZip,  // the same, less a final ".zip" when the rest is at least 4 bytes long
  DavPath,          // the resource the path names in the WebDAV space
  DavDestination,   // the resource a WebDAV Destination header names
  NameBeside,       // a plain name (a field, decoded once more) beside the first target, in
                    // the folder that holds it: the new name of a rename
  UploadMetadata,   // the folder a resumable upload's creation names in its metadata
  UploadRecord,     // the folder of the resumable upload the path names, for its owner only
  Share,            // the entry below a share link's shared entry that the path names
};

// How a form field becomes the target.
enum class Decode {
  AsParsed,  // as the form parser gives it
  Again,     // query-component decoded once more: clients send these fields percent-encoded
};

// Which paths a route's rule covers.
enum class Reach {
  Exact,  // the pattern's path only; paths below it are judged as unrouted paths
  Below,  // the pattern's path and every path below it ("/x" and "/x/...", never "/xy"), so
          // the router's slash and spelling redirects are judged like the route itself
};

// What the mask of a target's top path must allow.
enum class Need {
  ByMethod,  // GET reads, POST writes, DELETE deletes; other methods ask nothing of it (the
             // router refuses them)
  Read,
  Write,
  Delete,
  Nothing,  // the account is identified, the mask is not asked (a lock's token authorizes)
};

// How a route's second target, the folder or resource it puts entries into, is judged with
// the first.
enum class Pairing {
  None,
  Move,  // the destination needs W; a target that leaves its top path needs D there
  Copy,  // the destination needs W
};

struct AccessRule {
  Access access = Access::Masked;
  TargetFrom from = TargetFrom::Root;
  std::string_view field = {};  // TargetFrom::Field
  Decode decode = Decode::AsParsed;
  Reach reach = Reach::Below;
  // How links in the target are followed when its top path is looked up.
  FinalLink finalLink = FinalLink::Follow;
  Need need = Need::ByMethod;
  Auth auth = Auth::Session;
  // The route takes the entry away from where it is (a removal, a rename, a move): a folder
  // that holds the server's state folder is refused.
  bool takesAway = false;
  // Every value of the field is a target, each judged alone (`from` is Field).
  bool everyValue = false;
  // The second target: where it comes from (Field or DavDestination), and how it is judged.
  Pairing pairing = Pairing::None;
  TargetFrom destinationFrom = TargetFrom::Root;
  std::string_view destinationField = {};
  // Only a named account passes; the guest is refused.
  bool namedOnly = false;
  // The handler reads the bytes of the entry the target names (a download): the gate opens a
  // regular file it reaches without a link for reading, and the handler reads that descriptor.
  bool readsEntry = false;
};

// The rules by name, as the table spells them.
inline constexpr AccessRule kPublicPage{
    Access::Public, TargetFrom::Root, {}, Decode::AsParsed, Reach::Exact};
inline constexpr AccessRule kPublic{Access::Public};
inline constexpr AccessRule kSessionOnly{Access::Session};
// Paths no route covers: the root's mask decides, then the router answers.
inline constexpr AccessRule kMaskedByRoot{Access::Masked};
constexpr AccessRule maskedByField(std::string_view field, Decode decode) {
  return {Access::Masked, TargetFrom::Field, field, decode, Reach::Below};
}
constexpr AccessRule maskedByPathRest() { return {Access::Masked, TargetFrom::PathRest}; }
constexpr AccessRule maskedByPathRestLessZip() {
  return {Access::Masked, TargetFrom::PathRestLessZip};
}
// For routes that remove the entry the target names or move it away: they act on the entry
// itself, a link included, not on what it leads to.
constexpr AccessRule takingItAway(AccessRule rule) {
  rule.finalLink = FinalLink::AsEntry;
  rule.takesAway = true;
  return rule;
}
constexpr AccessRule needing(Need need, AccessRule rule) {
  rule.need = need;
  return rule;
}
// For routes that put their targets into the folder another field names.
constexpr AccessRule pairedWithField(Pairing pairing, std::string_view field, AccessRule rule) {
  rule.pairing = pairing;
  rule.destinationFrom = TargetFrom::Field;
  rule.destinationField = field;
  return rule;
}
// For a rename: the entry keeps its folder and takes the name of `field`.
constexpr AccessRule renamedByField(std::string_view field, AccessRule rule) {
  rule.pairing = Pairing::Move;
  rule.destinationFrom = TargetFrom::NameBeside;
  rule.destinationField = field;
  return rule;
}
constexpr AccessRule readingTheEntry(AccessRule rule) {
  rule.readsEntry = true;
  return rule;
}
constexpr AccessRule ofEveryValue(AccessRule rule) {
  rule.everyValue = true;
  return rule;
}
constexpr AccessRule forNamedAccounts(AccessRule rule) {
  rule.namedOnly = true;
  return rule;
}
// The space of share links: the link in the path is the identity and names the target.
constexpr AccessRule throughShareLink(Need need) {
  AccessRule rule{Access::Masked, TargetFrom::Share};
  rule.auth = Auth::ShareToken;
  rule.need = need;
  return rule;
}

// Whether masks allow a request by `rule`: `mask` of the target's top path and, for a paired
// rule, `destinationMask` of the destination's (nullopt when there is no usable destination:
// the handler refuses the request itself), `leaves` when the two top paths differ, `replaces`
// when the request may put its entry in the place of one that is there (that takes the old
// one away: the delete right as well).
bool masksAllow(const AccessRule& rule, std::string_view method, const std::string& mask,
                const std::optional<std::string>& destinationMask = std::nullopt,
                bool leaves = false, bool replaces = false);

// The body of a route that takes a few short form fields (names, paths, a password): enough for
// the longest path a system allows, percent-encoded, in multipart form, and small enough that a
// client cannot hold a connection by announcing a large body and sending it byte by byte.
inline constexpr size_t kShortFormLimit = 16 * 1024;

// The body of a route that names many entries at once (a move, a copy, an archive of a
// choice): thousands of paths, percent-encoded, in multipart form.
inline constexpr size_t kEntryListLimit = 1024 * 1024;
// The most values a rule of every value judges in one request; each holds what the gate
// opened until the request ends, so a request of more is refused as too large.
inline constexpr size_t kMaxJudgedValues = 10000;

// Who answers a route once the gate has let it through.
enum class ServedBy {
  Router,  // registered on the router (in table order: the order shows in Allow headers)
  Gate,    // called by the gate itself for its method ("" for every method) on the pattern's
           // path and every path below it; other methods, or no handler yet, go to the router
};

// One line of the table. A pattern is a fixed path, or a prefix ending in "/" followed by a
// catch-all parameter ("/asset/*filepath"); a catch-all covers its prefix without the final
// "/" as well, whatever the reach. An entry without a handler still carries its rule: the
// gate judges its paths and the router answers them (404 while nothing is registered there).
struct RouteEntry {
  std::string method;  // "" only with ServedBy::Gate: every method
  std::string pattern;
  AccessRule rule;
  http::Handler handler;
  ServedBy servedBy = ServedBy::Router;
  // The most body bytes the route takes (0: no limit of the gate's); a larger body is refused
  // with 413 before any of it reaches the handler.
  size_t bodyLimit = 0;

  // Whether the rule covers `path`, by its reach.
  bool covers(std::string_view path) const;
  // The pattern's fixed part without a final "/" ("/tavu/downloaddir" for
  // "/tavu/downloaddir/*dir"): what PathRest targets are taken after.
  std::string_view base() const;
};

class RouteTable {
 public:
  explicit RouteTable(std::vector<RouteEntry> entries) : entries_(std::move(entries)) {}

  // The entry whose rule judges a request: the first that covers the path for this method,
  // else the first that covers the path for any method (its rule judges the methods the router
  // will refuse or redirect); nullptr when none does (kMaskedByRoot applies). HEAD finds the
  // entry of GET: it is judged and answered as GET is.
  const RouteEntry* find(std::string_view method, std::string_view path) const;

  // Every ServedBy::Router entry with a handler, in table order.
  void registerOn(http::Router& router) const;

  const std::vector<RouteEntry>& entries() const { return entries_; }

 private:
  std::vector<RouteEntry> entries_;
};

// The program's table, built on first use (after the settings are read) and never changed.
const RouteTable& routeTable();

// Registers routeTable() on the router.
void registerRoutes(http::Router& router);

}  // namespace tavu
