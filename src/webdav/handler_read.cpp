// OPTIONS, GET, HEAD and POST: content through the static-file responder, collections as a
// small page of links.
#include "fs/no_links.h"
#include "fs/state_dir.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "webdav/handler.h"
#include "webdav/xml.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>

namespace tavu::webdav {

asio::awaitable<void> DavHandler::options(Ctx& c) {
  // Windows asks the root before it mounts and looks for MS-Author-Via.
  c.res.setHeader("DAV", "1, 2");
  c.res.setHeader("MS-Author-Via", "DAV");
  c.res.setHeader("Allow", kAllow);
  c.res.setStatus(200);
  co_await c.res.send({});
}

asio::awaitable<void> DavHandler::get(Ctx& c) {
  if (!c.info.exists) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  if (c.info.dir) {
    if (c.req.method() == "POST") {
      c.res.setHeader("Allow", kAllow);
      co_await sendStatus(c.res, 405);
      co_return;
    }
    co_await listing(c);
    co_return;
  }
  c.res.setHeader("ETag", etagOf(c.info));
  http::ServeOptions options;
  if (const fs::UniqueFd* entry = judgedEntry(c)) {
    options.entryFd = entry->get();
    options.entryPath = &*c.req.judged->resolved;
  }
  co_await http::serveRegularFile(c.res, c.req, c.real, options);
}

asio::awaitable<void> DavHandler::listing(Ctx& c) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const fs::UniqueFd* entry = judgedEntry(c);
  fs::UniqueFd fd = entry
                        ? fs::reopen(entry->get(), O_RDONLY | O_DIRECTORY, *c.req.judged->resolved)
                        : fs::UniqueFd(::open(c.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<DIR, DirCloser> d(fd ? ::fdopendir(fd.get()) : nullptr);
  if (d) fd.release();
  if (!d) {
    co_await sendStatus(c.res, 403);
    co_return;
  }
  struct Item {
    std::string name;
    bool dir;
  };
  std::vector<Item> items;
  while (auto* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || isOwnName(n)) continue;
    if (fs::isStateDirEntry(::dirfd(d.get()), e->d_ino)) continue;
    ResourcePath child = childOf(c.path, n);
    if (c.hidden && c.hidden(child)) continue;
    EntryInfo info = statEntry(::dirfd(d.get()), e->d_name);
    if (!info.exists) continue;
    items.push_back({std::string(n), info.dir});
  }
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
  std::string title = hrefOf(c.path, true);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  appendXmlEscaped(page, title);
  page += "</title></head><body><h1>";
  appendXmlEscaped(page, title);
  page += "</h1><ul>\n";
  if (!c.path.empty()) {
    page += "<li><a href=\"";
    appendXmlEscaped(page, hrefOf(parentOf(c.path), true));
    page += "\">../</a></li>\n";
  }
  for (auto& it : items) {
    page += "<li><a href=\"";
    appendXmlEscaped(page, hrefOf(childOf(c.path, it.name), it.dir));
    page += "\">";
    appendXmlEscaped(page, it.name);
    if (it.dir) page += '/';
    page += "</a></li>\n";
  }
  page += "</ul></body></html>\n";
  c.res.setStatus(200);
  c.res.setHeader("Content-Type", "text/html; charset=utf-8");
  c.res.setHeader("X-Content-Type-Options", "nosniff");
  co_await c.res.send(std::move(page));
}

}  // namespace tavu::webdav
