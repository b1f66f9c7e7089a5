#pragma once
// The WebDAV handler: one served directory under the URL prefix, the lock system and the
// dead-property store, and the methods of class 1 and 2.
#include "fs/unique_fd.h"
#include "webdav/dav_path.h"
#include "webdav/dead_props.h"
#include "webdav/fs_ops.h"
#include "webdav/lock_system.h"
#include "webdav/xml.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::http {
class Request;
class Response;
struct JudgedTarget;
}  // namespace tavu::http

namespace tavu::webdav {

namespace asio = boost::asio;

// Resources a request must not show (with everything below them), decided by the caller.
using HiddenFilter = std::function<bool(const ResourcePath&)>;

// Who sends a request, as the gate authenticated them. Locks belong to the principal that took
// them: only its own requests submit their tokens.
struct Principal {
  std::string account;  // "" for the guest
  // Whether the account may remove a lock of another principal rooted at the resource.
  std::function<bool(const ResourcePath&)> mayBreakLock;
};

// The owner element of a lock is kept and shown in every lock discovery of the resource;
// longer ones answer 400.
inline constexpr size_t kMaxLockOwner = 4096;

class DavHandler {
 public:
  explicit DavHandler(std::string root);

  struct Ctx;
  // What answers one method, given what the request is about.
  using Method = asio::awaitable<void> (DavHandler::*)(Ctx& c);

  // Answers a request the gate has judged by its method's route: `method` is that route's.
  asio::awaitable<void> serve(http::Response& res, http::Request& req, const HiddenFilter& hidden,
                              const Principal& who, Method method);

  LockSystem& locks() { return locks_; }
  const std::string& root() const { return root_; }

  // What one request is about.
  struct Ctx {
    http::Response& res;
    http::Request& req;
    ResourcePath path;
    const HiddenFilter& hidden;
    const Principal& who;
    std::string real;
    EntryInfo info;
    // Submitted by the If header: those of the principal's own locks and tokens of no lock.
    std::optional<std::vector<std::string>> tokens;
  };

  // The methods, one per route of the WebDAV space (GET answers HEAD and POST too).
  asio::awaitable<void> options(Ctx& c);
  asio::awaitable<void> get(Ctx& c);
  asio::awaitable<void> put(Ctx& c);
  asio::awaitable<void> mkcol(Ctx& c);
  asio::awaitable<void> remove(Ctx& c);
  asio::awaitable<void> copy(Ctx& c) { return copyMove(c, false); }
  asio::awaitable<void> move(Ctx& c) { return copyMove(c, true); }
  asio::awaitable<void> propfind(Ctx& c);
  asio::awaitable<void> proppatch(Ctx& c);
  asio::awaitable<void> lock(Ctx& c);
  asio::awaitable<void> unlock(Ctx& c);
  // Any other method: 405 with the methods there are.
  asio::awaitable<void> notAllowed(Ctx& c);

 private:
  EntryInfo judgedInfo(const Ctx& c) const;
  // The descriptor of the entry the gate judged the request by, when it holds one.
  static const fs::UniqueFd* judgedEntry(const Ctx& c);
  asio::awaitable<void> copyMove(Ctx& c, bool move);

  asio::awaitable<void> listing(Ctx& c);

  // The If header: 0 when absent or true; 400 when malformed; 412 when false.
  int checkIf(Ctx& c);
  // A change of `p` (deep: and below it) against the locks: the first lock whose token the
  // request did not submit, or nullopt.
  std::optional<LockInfo> lockedBy(Ctx& c, const ResourcePath& p, bool deep);
  // The request body as XML: the tree, or the status to answer (0 with no tree for an empty
  // body).
  struct XmlBody {
    std::optional<XmlNode> root;
    int status = 0;
  };
  asio::awaitable<XmlBody> readXmlBody(Ctx& c);

  std::string activeLockXml(const LockInfo& l, bool collection) const;
  // The operation-log line of a completed change.
  void logChange(const Ctx& c, std::string_view what) const;

  std::string root_;
  LockSystem locks_;
  DeadPropStore props_;
};

// Where the gate found the resource `p` of the judgement `j`, held open: the directory it
// opened for a resource that is missing or acted on itself, else the directory of the entry it
// opened, by the entry's link-free path refusing links. Invalid when the gate reached neither
// (or judged another path).
Place judgedPlace(const std::optional<http::JudgedTarget>& j, const ResourcePath& p);

// The process-wide handler over the first shared directory.
DavHandler& davHandler();

// How a resource is named in the operation log: its path under the prefix.
std::string logPath(const ResourcePath& p);

// Answers with a status and a short text (none for HEAD).
asio::awaitable<void> sendStatus(http::Response& res, int status);
// 423 naming the lock's root.
asio::awaitable<void> sendLocked(http::Response& res, const LockInfo& l);

}  // namespace tavu::webdav
