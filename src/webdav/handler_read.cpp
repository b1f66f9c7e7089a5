// OPTIONS, GET, HEAD and POST: content through the static-file responder, collections as a
// small page of links.
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "webdav/gate.h"
#include "webdav/handler.h"
#include "webdav/xml.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tavu::webdav {

// Answers 200 without looking at whether the path exists, so a client can learn the methods and
// DAV classes from any URL.
asio::awaitable<void> DavHandler::options(Ctx& c) {
  // Windows asks the root before it mounts and looks for MS-Author-Via.
  c.res.setHeader("DAV", "1, 2");
  c.res.setHeader("MS-Author-Via", "DAV");
  c.res.setHeader("Allow", allowHeader());
  c.res.setStatus(200);
  co_await c.res.send({});
}

asio::awaitable<void> DavHandler::get(Ctx& c) {
  if (!c.info.exists) {
    co_await sendStatus(c.res, 404);
    co_return;
  }
  if (c.info.dir) {
    // Only a collection refuses POST; on a file it goes on to the same responder as GET.
    if (c.req.method() == "POST") {
      c.res.setHeader("Allow", allowHeader());
      co_await sendStatus(c.res, 405);
      co_return;
    }
    co_await listing(c);
    co_return;
  }
  c.res.setHeader("ETag", etagOf(c.info));
  http::ServeOptions options;
  // Both options borrow from the judged request, which has to stay alive until the responder is
  // done. Without an opened entry they keep their defaults and only `c.real` says which file is
  // meant.
  if (const fs::UniqueFd* entry = judgedEntry(c)) {
    options.entryFd = entry->get();
    options.entryPath = &*c.req.judged->resolved;
  }
  co_await http::serveRegularFile(c.res, c.req, c.real, options);
}

// The disk work happens in `read` on the pool; the page is put together afterwards from the names
// it returned, so nothing below touches the folder again.
asio::awaitable<void> DavHandler::listing(Ctx& c) {
  struct Item {
    std::string name;
    bool dir;
  };
  // The two errors are kept apart because they are answered differently: 403 for the first, 500
  // for the second.
  struct Read {
    int openError = 0;  // the folder could not be opened
    int readError = 0;  // nor read to its end
    std::vector<Item> items;
  };
  // The folder is read on the blocking pool, through what the gate opened.
  auto read = [&c] {
    Read r;
    const fs::UniqueFd* entry = judgedEntry(c);
    fs::DirReader reader(
        entry ? fs::reopen(entry->get(), O_RDONLY | O_DIRECTORY, *c.req.judged->resolved)
              : fs::UniqueFd(::open(c.real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!reader.isOpen()) {
      // Zero means success in `Read`, so a failure that left no errno becomes EIO; otherwise it
      // would show as an empty folder.
      r.openError = reader.error() != 0 ? reader.error() : EIO;
      return r;
    }
    std::optional<std::vector<fs::DirEntry>> entries = reader.readAll({.skipOwnNames = true});
    if (!entries) {
      r.readError = reader.error() != 0 ? reader.error() : EIO;
      return r;
    }
    for (const fs::DirEntry& e : *entries) {
      if (c.hidden && c.hidden(childOf(c.path, e.name))) continue;
      EntryInfo info = statEntry(reader.fd(), e.name.c_str());
      // An entry removed between the reading of the names and this stat is left out.
      if (!info.exists) continue;
      r.items.push_back({e.name, info.dir});
    }
    // Byte order, folders and files mixed: "Zoo" comes before "apple".
    std::sort(r.items.begin(), r.items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    return r;
  };
  Read r = co_await runBlocking(read);
  if (r.openError != 0) {
    co_await sendStatus(c.res, 403);
    co_return;
  }
  // A listing cut short is not passed off as the whole folder.
  if (r.readError != 0) {
    co_await sendStatus(c.res, 500);
    co_return;
  }
  std::vector<Item>& items = r.items;
  std::string title = hrefOf(c.path, true);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  appendXmlEscaped(page, title);
  page += "</title></head><body><h1>";
  appendXmlEscaped(page, title);
  page += "</h1><ul>\n";
  // The served root gets no link upwards.
  if (!c.path.empty()) {
    page += "<li><a href=\"";
    appendXmlEscaped(page, hrefOf(parentOf(c.path), true));
    page += "\">../</a></li>\n";
  }
  for (auto& it : items) {
    page += "<li><a href=\"";
    // Escaped on top of hrefOf because the link stands inside a quoted attribute.
    appendXmlEscaped(page, hrefOf(childOf(c.path, it.name), it.dir));
    page += "\">";
    appendXmlEscaped(page, it.name);
    if (it.dir) page += '/';
    page += "</a></li>\n";
  }
  page += "</ul></body></html>\n";
  c.res.setStatus(200);
  c.res.setHeader("Content-Type", "text/html; charset=utf-8");
  // Keeps browsers to the declared type instead of guessing one from the content.
  c.res.setHeader("X-Content-Type-Options", "nosniff");
  co_await c.res.send(std::move(page));
}

}  // namespace tavu::webdav
