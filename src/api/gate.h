#pragma once
// The one handler in front of everything the main server answers. It resolves the request's
// entry in the route table and applies that entry's access rule: the address lists first,
// then, as the rule asks, the session and the access mask of the target's top path; the
// entry's own handler (WebDAV, shared downloads) or the router answers what passes.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "api/routes.h"

namespace tavu::http {
struct JudgedTarget;
class Request;
class Response;
class Router;
}  // namespace tavu::http

namespace tavu {

class filterRouter {
 public:
  explicit filterRouter(const http::Router& r) : filterRouter(r, routeTable()) {}
  filterRouter(const http::Router& r, const RouteTable& t) : router(r), table(t) {}

  struct Verdict {
    enum Kind {
      RefuseAddress,  // 403 "Forbidden" as plain text
      CrossSite,      // 403 "forbidden": a write sent for a page of another origin
      TooLarge,       // 413: a body beyond what the route takes
      InvalidToken,   // 401 "invalid token", clearing the session cookies
      NotAuthorized,  // 401 with the Basic challenge: no credentials, or wrong ones
      NoPrivilege,    // 403 "has no privilege"
      Hidden,         // the target is the server's state folder: answered as a missing entry
      HoldsState,     // 403 "forbidden": removing or renaming a folder the state folder is in
      ShareMissing,   // 404 "404 page not found": no working share link, or nothing there
      ShareLocked,    // the share link's password page
      ByGate,         // the entry's own handler answers
      ToRouter,
    } kind = ToRouter;
    const RouteEntry* entry = nullptr;  // the entry that judged the request, if any
  };

  // Every decision of the gate, in its order, without answering. Sets the request's account
  // once the session is identified and its judged target once a mask is looked up.
  boost::asio::awaitable<Verdict> decide(http::Request& req) const;

  boost::asio::awaitable<void> operator()(http::Response& res, http::Request& req) const;

  const http::Router& router;
  const RouteTable& table;
};

// Whether the rule that judged `req` also lets it replace what its target names: the same
// masks, with the delete right besides. For a replacement asked by a body field that may come
// after the data (an upload's overwrite=1), judged when the field arrives.
bool judgedMayReplace(const http::Request& req);

// The targets a masked rule names, read from the request (form fields are read on first
// use): one, or, for a rule of every value, one per value in order (none without values).
boost::asio::awaitable<std::vector<http::JudgedTarget>> judgeTargets(const AccessRule& rule,
                                                                     const RouteEntry* entry,
                                                                     http::Request& req);

}  // namespace tavu
