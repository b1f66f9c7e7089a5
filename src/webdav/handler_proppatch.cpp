// PROPPATCH: dead properties set and removed all together or not at all.
#include "http/request.h"
#include "http/response.h"
#include "webdav/handler.h"
#include "webdav/live_props.h"
#include "webdav/multistatus.h"

#include <set>

namespace tavu::webdav {

// Gathers the operations first, applies them in order to an in-memory copy of the stored
// properties, and writes that copy back only if no operation was refused. Each check before that
// point answers with its own status and leaves the store untouched.
asio::awaitable<void> DavHandler::proppatch(Ctx& c) {
  if (!c.info.exists) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  auto body = co_await readXmlBody(c);
  if (body.status) {
    co_await sendStatus(c.res, body.status);
    co_return;
  }
  if (!body.root || !body.root->name.isDav("propertyupdate")) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  // `prop` points into the tree held by `body`, so `body` has to outlive `ops`.
  struct Op {
    bool set;
    const XmlNode* prop;
  };
  // Kept in document order, which decides the result: a remove followed by a set of the same name
  // leaves the property set.
  std::vector<Op> ops;
  for (auto* action : body.root->elements()) {
    bool set = action->name.isDav("set");
    if (!set && !action->name.isDav("remove")) continue;
    for (auto* holder : action->elements()) {
      if (!holder->name.isDav("prop")) continue;
      for (auto* p : holder->elements()) ops.push_back({set, p});
    }
  }
  if (ops.empty()) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  if (auto held = lockedBy(c, c.path, false)) {
    co_await sendLocked(c.res, *held);
    co_return;
  }
  // Read and written through what the gate judged, held open.
  const Place at = judgedPlace(c.req.judged, c.path);
  const fs::UniqueFd* entry = c.req.judged ? c.req.judged->entry.get() : nullptr;
  if (!at || !entry) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  const PropsAt where = at.props(entry->get());
  // A failed load ends here instead of counting as an empty set, since saving that would drop the
  // properties already stored.
  auto props = props_.loadAt(where);
  if (!props) {
    co_await sendStatus(c.res, 500);
    co_return;
  }
  bool refused = false;
  for (auto& op : ops) {
    // The loop goes on after a refusal; what it still changes in the map is never saved.
    if (isLiveProp(op.prop->name)) {
      refused = true;
      continue;
    }
    if (op.set)
      (*props)[op.prop->name.key()] = DeadProp{op.prop->name, serializeXml(*op.prop)};
    else
      props->erase(op.prop->name.key());
  }
  int saved = 200;
  if (!refused && !props_.saveAt(where, *props)) saved = 500;
  if (!refused && saved == 200) logChange(c, "changed properties of '" + logPath(c.path) + "'");

  std::string out = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  appendHref(out, c.path, c.info.dir);
  out += "</D:href>";
  // The `live` filter counts only after a refusal. With getetag and a dead property in one
  // request, getetag is told 403 and the other 424; without a refusal all names share one status.
  auto group = [&](int status, bool live) {
    std::string names;
    std::set<std::string> named;  // a property removed and set again is named once
    for (auto& op : ops) {
      if (refused && isLiveProp(op.prop->name) != live) continue;
      if (named.insert(op.prop->name.key()).second) appendEmptyElement(names, op.prop->name);
    }
    // A request naming nothing but live properties gets no 424 group.
    if (names.empty()) return;
    out +=
        "<D:propstat><D:prop>" + names + "</D:prop><D:status>" + statusLine(status) + "</D:status>";
    if (status == 403) out += "<D:error><D:cannot-modify-protected-property/></D:error>";
    out += "</D:propstat>";
  };
  if (refused) {
    group(403, true);
    group(424, false);
  } else {
    group(saved, false);
  }
  out += "</D:response></D:multistatus>";
  co_await sendXml(c.res, 207, out);
}

}  // namespace tavu::webdav
