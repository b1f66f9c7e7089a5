// PROPFIND: the properties of a resource and, by Depth, of what is below it, streamed as the
// directories are read.
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "webdav/depth.h"
#include "webdav/handler.h"
#include "webdav/live_props.h"
#include "webdav/multistatus.h"

#include "http/blocking.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace tavu::webdav {

namespace {

struct PropQuery {
  enum Mode { All, Names, Some } mode = All;
  std::vector<XmlName> names;  // Some
  // All: the live properties allprop leaves out that DAV:include names.
  std::vector<std::string> included;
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
  }
  if (!seen) return std::nullopt;
  // What DAV:include names beyond allprop's own; the dead properties are all given anyway.
  if (q.mode == PropQuery::All)
    for (auto* k : kids)
      if (k->name.isDav("include"))
        for (auto* p : k->elements())
          if (isLiveProp(p->name) && !isInAllProp(p->name.local) &&
              std::find(q.included.begin(), q.included.end(), p->name.local) == q.included.end())
            q.included.push_back(p->name.local);
  return q;
}

// The names of a directory are answered in batches on the blocking pool, a few at a time,
// and written in the order of the directory as each completes.
constexpr size_t kBatch = 256;
constexpr size_t kInFlight = 12;

// The answers for one batch of entries of a directory, and the directories among them still
// to read.
struct Chunk {
  std::string xml;
  std::vector<std::pair<ResourcePath, std::pair<dev_t, ino_t>>> subdirs;
};

// One batch on its way through the pool. The request's coroutine waits on `wake`, which the
// pool thread cancels (on the coroutine's own executor) once `done` is set.
struct Job {
  explicit Job(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::vector<fs::DirEntry> entries;
  Chunk out;
  std::atomic<bool> done{false};
  asio::steady_timer wake;
  // Keeps the directory open while the batch is read in it, whatever happens to the request.
  std::shared_ptr<fs::DirReader> dir;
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
  // `held`, when given, is where the resource lies as the gate opened it; `entryFd` the
  // resource itself as the gate opened it.
  void resource(std::string& out, const ResourcePath& p, const EntryInfo& e, int dirFd = -1,
                const char* name = nullptr, const PropsAt* held = nullptr, int entryFd = -1) {
    out += "<D:response><D:href>";
    appendHref(out, p, e.dir);
    out += "</D:href>";
    std::string missing;
    std::optional<DeadPropMap> dead;
    if (q.needDead)
      dead = held ? props.loadAt(*held) : name ? props.loadAt(p, dirFd, name) : props.load(p);
    LiveContext live{p, e, root, {}, {}};
    live.spaceFd = entryFd;
    live.spaceDir = dirFd;
    live.spaceName = name;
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
        for (auto& l : q.included)
          if (!appendLive(out, l, live))
            appendEmptyElement(missing, XmlName{std::string(kDavNs), l});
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

  // Status and properties of `entries`, read in the directory `dirFd`.
  // An infinite walk lists a link to a directory but does not go through it: what lies
  // behind the link is judged where it really is, when asked for by its own path.
  void batch(Chunk& out, const std::vector<fs::DirEntry>& entries, int dirFd,
             const ResourcePath& dir, bool deep) {
    // About 750 bytes an entry with all properties: the text seldom grows again.
    out.xml.reserve(entries.size() * 800);
    for (const fs::DirEntry& e : entries) {
      EntryInfo info = statEntry(dirFd, e.name.c_str());
      if (!info.exists) continue;
      ResourcePath child = childOf(dir, e.name);
      resource(out.xml, child, info, dirFd, e.name.c_str());
      if (deep && info.dir && e.type == fs::EntryType::Directory)
        out.subdirs.push_back({std::move(child), {info.dev, info.ino}});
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
    w.resource(xml, c.path, c.info, -1, nullptr, at && entry ? &held : nullptr,
               entry ? entry->get() : -1);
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
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::deque<std::shared_ptr<Job>> inFlight;
    // The front batch, once the pool has made it.
    auto finishOne = [&]() -> asio::awaitable<Chunk> {
      std::shared_ptr<Job> j = std::move(inFlight.front());
      inFlight.pop_front();
      while (!j->done.load(std::memory_order_acquire)) {
        boost::system::error_code ec;
        co_await j->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return std::move(j->out);
    };
    while (!pending.empty() && ok) {
      ResourcePath dirPath = std::move(pending.back());
      pending.pop_back();
      std::shared_ptr<fs::DirReader> reader;
      bool more = true;
      int failed = 0;   // errno of the open or read that cut this directory's listing short
      size_t room = 0;  // batches the next step may start
      // On the pool: the next names of the directory (opened on the first step), handed in
      // batches to other pool threads as they fill. The hidden filter runs here, one step at
      // a time.
      auto step = [&] {
        if (!reader) {
          reader = std::make_shared<fs::DirReader>(openDir(dirPath));
          // Gone, or swapped for a link or a file since it was listed: nothing to read there.
          const int e = reader->error();
          if (!reader->isOpen()) {
            more = false;
            if (e != ENOENT && e != ENOTDIR && e != ELOOP) failed = e;
            return;
          }
        }
        std::shared_ptr<Job> job;
        auto start = [&] {
          inFlight.push_back(job);
          Walker* walker = &w;
          const ResourcePath* dir = &dirPath;
          // `dirPath` and the walker outlive the batch: every batch is awaited before the
          // walk moves to another directory or ends.
          asio::post(blockingPool(), [job, walker, dir, deep] {
            walker->batch(job->out, job->entries, job->dir->fd(), *dir, deep);
            job->done.store(true, std::memory_order_release);
            asio::post(job->wake.get_executor(), [job] { job->wake.cancel(); });
          });
          job.reset();
          --room;
        };
        while (room > 0) {
          std::optional<fs::DirEntry> e = reader->next();
          if (!e) {
            more = false;
            failed = reader->error();
            if (job) start();
            return;
          }
          if (isOwnName(e->name)) continue;
          if (c.hidden && c.hidden(childOf(dirPath, e->name))) continue;
          if (!job) {
            job = std::make_shared<Job>(ex);
            job->dir = reader;
            job->entries.reserve(kBatch);
          }
          job->entries.push_back(std::move(*e));
          if (job->entries.size() == kBatch) start();
        }
      };
      while (ok && (more || !inFlight.empty())) {
        // Topped up once half the batches are written, so that a step hands out several.
        if (more && inFlight.size() <= kInFlight / 2) {
          room = kInFlight - inFlight.size();
          co_await runBlocking(step);
        }
        if (inFlight.empty()) break;
        Chunk done = co_await finishOne();
        if (!done.xml.empty()) ok = co_await out.write(done.xml);
        for (auto& [child, id] : done.subdirs)
          if (seen.insert(id).second) pending.push_back(std::move(child));
      }
      // Batches still running use this directory's name and the walker: wait for them.
      while (!inFlight.empty()) co_await finishOne();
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
