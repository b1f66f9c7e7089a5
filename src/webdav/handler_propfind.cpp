// PROPFIND: the properties of a resource and, by Depth, of what is below it, streamed as the
// directories are read.
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "fs/parallel_for.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "webdav/depth.h"
#include "webdav/handler.h"
#include "webdav/live_props.h"
#include "webdav/multistatus.h"

#include "http/blocking.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

namespace tavu::webdav {

namespace {

struct PropQuery {
  enum Mode { All, Names, Some } mode = All;
  std::vector<XmlName> names;  // Some
  bool needDead = true;
};

// nullopt for a body that is not a propfind request.
std::optional<PropQuery> readQuery(const std::optional<XmlNode>& root) {
  PropQuery q;
  if (!root) return q;
  if (!root->name.isDav("propfind")) return std::nullopt;
  auto kids = root->elements();
  bool seen = false;
  for (auto* k : kids) {
    if (k->name.isDav("allprop")) {
      if (seen) return std::nullopt;
      seen = true;
      q.mode = PropQuery::All;
    } else if (k->name.isDav("propname")) {
      if (seen) return std::nullopt;
      seen = true;
      q.mode = PropQuery::Names;
    } else if (k->name.isDav("prop")) {
      if (seen) return std::nullopt;
      seen = true;
      q.mode = PropQuery::Some;
      q.needDead = false;
      for (auto* p : k->elements()) {
        q.names.push_back(p->name);
        if (!isLiveProp(p->name)) q.needDead = true;
      }
    }
    // DAV:include only names live properties that allprop already gives.
  }
  if (!seen) return std::nullopt;
  return q;
}

// Names read and answered in one step on the blocking pool; the answers of one step are made
// by a few threads, a slice each, and written in the order of the directory.
constexpr size_t kChunk = 1024;
constexpr size_t kSlice = 128;

// The answers for some entries of one directory, and the directories among them still to read.
struct Chunk {
  std::string xml;
  std::vector<std::pair<ResourcePath, std::pair<dev_t, ino_t>>> subdirs;
};

struct Walker {
  DavHandler& h;
  const std::string& root;
  const DeadPropStore& props;
  LockSystem& locks;
  const PropQuery& q;
  bool anyLocks;

  // `dirFd` and `name`, when given, are the open directory that holds the resource and its
  // name there, which spare a walk down the whole path.
  // `held`, when given, is where the resource lies as the gate opened it.
  void resource(std::string& out, const ResourcePath& p, const EntryInfo& e, int dirFd = -1,
                const char* name = nullptr, const PropsAt* held = nullptr) {
    out += "<D:response><D:href>";
    appendHref(out, p, e.dir);
    out += "</D:href>";
    std::string missing;
    std::optional<DeadPropMap> dead;
    if (q.needDead)
      dead = held ? props.loadAt(*held) : name ? props.loadAt(p, dirFd, name) : props.load(p);
    LiveContext live{p, e, root, {}, {}};
    if (anyLocks) live.locks = locks.covering(p);
    live.activeLock = [this, &e](const LockInfo& l) { return lockXml(l, e.dir); };
    // The found properties go straight into the answer; their opening is taken back when
    // there are none and some are missing.
    constexpr std::string_view kOpen = "<D:propstat><D:prop>";
    const size_t opened = out.size();
    out += kOpen;
    switch (q.mode) {
      case PropQuery::All:
        appendAllLive(out, live);
        if (dead)
          for (auto& [k, d] : *dead) out += d.xml;
        break;
      case PropQuery::Names:
        appendLiveNames(out, live);
        if (dead)
          for (auto& [k, d] : *dead) appendEmptyElement(out, d.name);
        break;
      case PropQuery::Some:
        for (auto& n : q.names) {
          if (isLiveProp(n)) {
            if (!appendLive(out, n.local, live)) appendEmptyElement(missing, n);
            continue;
          }
          const DeadProp* found = nullptr;
          if (dead) {
            auto it = dead->find(n.key());
            if (it != dead->end()) found = &it->second;
          }
          if (found)
            out += found->xml;
          else
            appendEmptyElement(missing, n);
        }
        break;
    }
    const bool anyFound = out.size() > opened + kOpen.size();
    if (anyFound || missing.empty())
      out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    else
      out.resize(opened);
    if (!missing.empty()) {
      out += kOpen;
      out += missing;
      out += "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    }
    out += "</D:response>";
  }

  // Status and properties of `entries`, read in the directory `dirFd`, appended in order.
  // An infinite walk lists a link to a directory but does not go through it: what lies
  // behind the link is judged where it really is, when asked for by its own path.
  void chunk(Chunk& out, const std::vector<fs::DirEntry>& entries, int dirFd,
             const ResourcePath& dir, bool deep) {
    std::vector<Chunk> slices((entries.size() + kSlice - 1) / kSlice);
    fs::parallelFor(entries.size(), kSlice, [&](size_t begin, size_t end) {
      Chunk& part = slices[begin / kSlice];
      // About 750 bytes an entry with all properties: the text seldom grows again.
      part.xml.reserve((end - begin) * 800);
      for (size_t i = begin; i < end; ++i) {
        const fs::DirEntry& e = entries[i];
        EntryInfo info = statEntry(dirFd, e.name.c_str());
        if (!info.exists) continue;
        ResourcePath child = childOf(dir, e.name);
        resource(part.xml, child, info, dirFd, e.name.c_str());
        if (deep && info.dir && e.type == fs::EntryType::Directory)
          part.subdirs.push_back({std::move(child), {info.dev, info.ino}});
      }
    });
    size_t size = 0;
    for (const Chunk& part : slices) size += part.xml.size();
    out.xml.reserve(size);
    for (Chunk& part : slices) {
      out.xml += part.xml;
      for (auto& d : part.subdirs) out.subdirs.push_back(std::move(d));
    }
  }

  std::function<std::string(const LockInfo&, bool)> lockXml;
};

}  // namespace

asio::awaitable<void> DavHandler::propfind(Ctx& c) {
  const std::optional<Depth> depth = parseDepth(c.req.header("Depth"), Depth::Infinity);
  if (!depth) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  auto body = co_await readXmlBody(c);
  if (body.status) {
    co_await sendStatus(c.res, body.status);
    co_return;
  }
  auto q = readQuery(body.root);
  if (!q) {
    co_await sendStatus(c.res, 400);
    co_return;
  }
  if (!c.info.exists) {
    co_await sendStatus(c.res, 404);
    co_return;
  }

  // Every read of the disk below runs on the blocking pool: this coroutine waits for each step
  // without holding the I/O thread, whose other connections go on meanwhile. The steps of one
  // request run one after another, so the walk's state (and the hidden filter, which belongs
  // to this request) is only ever touched by one thread at a time.
  Walker w{*this, root_, props_, locks_, *q, !locks_.empty(), {}};
  w.lockXml = [this](const LockInfo& l, bool dir) { return activeLockXml(l, dir); };
  MultiStatusWriter out(c.res);
  out.begin();
  // The properties of the resource itself are read through what the gate judged.
  const Place at = q->needDead ? judgedPlace(c.req.judged, c.path) : Place();
  const fs::UniqueFd* entry = judgedEntry(c);
  const PropsAt held = at.props(entry ? entry->get() : -1);
  auto itself = [&] {
    std::string xml;
    w.resource(xml, c.path, c.info, -1, nullptr, at && entry ? &held : nullptr);
    return xml;
  };
  out.buffer() += co_await runBlocking(itself);
  bool ok = co_await out.commit();
  if (c.info.dir && *depth != Depth::Zero && ok) {
    const bool deep = *depth == Depth::Infinity;
    // Directories still to read; a directory met twice (through a link) is read once.
    std::vector<ResourcePath> pending{c.path};
    std::set<std::pair<dev_t, ino_t>> seen{{c.info.dev, c.info.ino}};
    // The directory the gate judged is read through what it opened, and every one below it by
    // its names from there, refusing links: a directory swapped for a link meanwhile is not
    // walked in its place.
    const fs::UniqueFd* start = judgedEntry(c);
    auto openDir = [&](const ResourcePath& dirPath) {
      if (!start)
        return fs::UniqueFd(
            ::open(realOf(root_, dirPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dirPath == c.path)
        return fs::reopen(start->get(), O_RDONLY | O_DIRECTORY, *c.req.judged->resolved);
      std::string_view rel = dirPath;
      if (!c.path.empty()) rel.remove_prefix(std::min(rel.size(), c.path.size() + 1));
      return fs::openBelowNoLinks(start->get(), rel, O_RDONLY | O_DIRECTORY);
    };
    while (!pending.empty() && ok) {
      ResourcePath dirPath = std::move(pending.back());
      pending.pop_back();
      std::optional<fs::DirReader> reader;
      bool more = true;
      int failed = 0;  // errno of the open or read that cut this directory's listing short
      // The next names of the directory (opened on the first step), answered.
      auto step = [&] {
        Chunk done;
        if (!reader) {
          reader.emplace(openDir(dirPath));
          // Gone, or swapped for a link or a file since it was listed: nothing to read there.
          const int e = reader->error();
          if (!reader->isOpen()) {
            more = false;
            if (e != ENOENT && e != ENOTDIR && e != ELOOP) failed = e;
            return done;
          }
        }
        std::vector<fs::DirEntry> entries;
        while (entries.size() < kChunk) {
          std::optional<fs::DirEntry> e = reader->next();
          if (!e) {
            more = false;
            failed = reader->error();
            break;
          }
          if (isOwnName(e->name)) continue;
          if (c.hidden && c.hidden(childOf(dirPath, e->name))) continue;
          entries.push_back(std::move(*e));
        }
        w.chunk(done, entries, reader->fd(), dirPath, deep);
        return done;
      };
      while (ok && more) {
        Chunk done = co_await runBlocking(step);
        if (!done.xml.empty()) ok = co_await out.write(done.xml);
        for (auto& [child, id] : done.subdirs)
          if (seen.insert(id).second) pending.push_back(std::move(child));
      }
      // A directory that could not be read whole is a failure of that collection, told as
      // its own response rather than hidden in a short listing.
      if (ok && failed != 0) {
        int status = statusOfErrno(failed);
        if (status != 403) status = 500;
        ok = co_await out.write(statusResponse(hrefOf(dirPath, true), status));
      }
    }
  }
  if (!ok) {
    c.res.abort();
    co_return;
  }
  co_await out.end();
}

}  // namespace tavu::webdav
