// COPY and MOVE inside the served directory.
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "webdav/depth.h"
#include "webdav/handler.h"
#include "webdav/multistatus.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>

namespace tavu::webdav {

asio::awaitable<void> DavHandler::copyMove(Ctx& c, bool move) {
  auto dest = resolveDestination(c.req.header("Destination"), c.req.header("Host"));
  switch (dest.error) {
    case DestinationError::None:
      break;
    case DestinationError::Missing:
      co_await sendStatus(c.res, 400);
      co_return;
    case DestinationError::OtherServer:
    case DestinationError::OutsidePrefix:
      co_await sendStatus(c.res, 502);
      co_return;
    case DestinationError::Traversal:
      co_await sendStatus(c.res, 403);
      co_return;
  }
  // A move takes the whole tree; a copy the tree or the resource alone.
  const std::optional<Depth> depth = parseDepth(c.req.header("Depth"), Depth::Infinity);
  if (!depth || *depth == Depth::One || (move && *depth == Depth::Zero)) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  const bool deep = *depth == Depth::Infinity;
  std::string_view ow = c.req.header("Overwrite");
  if (!ow.empty() && ow != "T" && ow != "F" && ow != "t" && ow != "f") {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  bool overwrite = ow.empty() || ow == "T" || ow == "t";
  if (!c.info.exists) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  const ResourcePath& to = dest.path;
  // The server's own names stay its own, also as a new name.
  if (holdsOwnName(to)) {
    co_await sendStatus(c.res, 403);
    co_return;
  }
  // Onto itself, into itself, or onto what holds it: each would destroy the source.
  if (to == c.path || (c.path.empty() && move) || (c.info.dir && isWithin(to, c.path)) ||
      isWithin(c.path, to)) {
    co_await sendStatus(c.res, 403);
    co_return;
  }
  // Both ends as the gate judged them, held open: the source's folder (and, for a copy, the
  // source itself), and the folder the destination goes in. Nothing is looked up by path.
  ResourcePath toParent = parentOf(to);
  const Place toAt = judgedPlace(c.req.judgedDestination, to);
  if (!toAt || !toAt.isDirectory()) {
    co_await sendStatus(c.res, 409);
    co_return;
  }
  const Place fromAt = judgedPlace(c.req.judged, c.path);
  const fs::UniqueFd* fromEntry = c.req.judged ? c.req.judged->entry.get() : nullptr;
  if (!fromAt || (!move && !fromEntry)) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  EntryInfo target = statAt(toAt);
  if (target.exists && !overwrite) {
    co_await sendStatus(c.res, 412);
    co_return;
  }
  std::optional<LockInfo> held;
  if (move) {
    held = lockedBy(c, c.path, true);
    if (!held) held = lockedBy(c, parentOf(c.path), false);
  }
  if (!held) held = lockedBy(c, to, true);
  if (!held) held = lockedBy(c, toParent, false);
  if (held) {
    co_await sendLocked(c.res, *held);
    co_return;
  }

  const DeadPropStore& props = props_;
  const ResourcePath& from = c.path;
  if (target.exists) {
    auto clear = [&toAt, &to, &props] { return removeTree(toAt, to, props); };
    auto failures = co_await runBlocking(clear);
    if (!failures.empty()) {
      MultiStatusWriter out(c.res);
      out.begin();
      for (auto& f : failures) {
        bool ok = co_await out.write(statusResponse(hrefOf(f.path, false), 500));
        if (!ok) break;
      }
      co_await out.end();
      co_return;
    }
    locks_.removeWithin(to);
  }

  std::vector<TreeFailure> failures;
  const int fromDir = fromAt.dir.get(), toDir = toAt.dir.get();
  if (move) {
    // Something made under the new name since it was cleared is not replaced.
    if (::renameat2(fromDir, fromAt.name.c_str(), toDir, toAt.name.c_str(), RENAME_NOREPLACE) ==
            0 ||
        ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
         ::renameat(fromDir, fromAt.name.c_str(), toDir, toAt.name.c_str()) == 0)) {
      props_.movedAt(fromDir, fromAt.name, toDir, toAt.name);
    } else if (errno == EXDEV) {
      auto both = [&fromAt, &toAt, &from, &to, &props] {
        std::vector<TreeFailure> f;
        fs::UniqueFd source(
            ::openat(fromAt.dir.get(), fromAt.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!source) {
          f.push_back({from, errno});
          return f;
        }
        f = copyTree(source.get(), fromAt, from, toAt, to, true, props);
        if (f.empty()) return removeTree(fromAt, from, props);
        // Either moved or not: what did arrive goes again, and the source stays whole. The
        // first failure (a full disk, say) is the answer for the whole move.
        const int first = f.front().error;
        removeTree(toAt, to, props);
        return std::vector<TreeFailure>{{from, first}};
      };
      failures = co_await runBlocking(both);
    } else {
      failures.push_back({to, errno});
    }
    if (failures.empty()) locks_.removeWithin(c.path);
  } else {
    const int source = fromEntry->get();
    auto copy = [source, &fromAt, &toAt, &from, &to, deep, &props] {
      return copyTree(source, fromAt, from, toAt, to, deep, props);
    };
    failures = co_await runBlocking(copy);
  }
  if (failures.empty()) {
    logChange(c, std::string(move ? "moved '" : "copied '") + logPath(c.path) + "' to '" +
                     logPath(to) + "'");
    co_await sendStatus(c.res, target.exists ? 204 : 201);
    co_return;
  }
  if (failures.size() == 1 && (failures[0].path == to || failures[0].path == from)) {
    int st = statusOfErrno(failures[0].error);
    co_await sendStatus(c.res, st == 412 ? 500 : st);
    co_return;
  }
  MultiStatusWriter out(c.res);
  out.begin();
  for (auto& f : failures) {
    int st = statusOfErrno(f.error);
    bool ok = co_await out.write(statusResponse(hrefOf(f.path, false), st == 412 ? 500 : st));
    if (!ok) break;
  }
  co_await out.end();
}

}  // namespace tavu::webdav
