// PROPFIND: the properties of a resource and, by Depth, of what is below it, streamed as the
// directories are read.
#include "fs/no_links.h"
#include "fs/state_dir.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "webdav/handler.h"
#include "webdav/live_props.h"
#include "webdav/multistatus.h"

#include "http/blocking.h"

#include <boost/asio/post.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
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

constexpr size_t kBatch = 256;
constexpr size_t kInFlight = 8;

struct Batch {
  std::vector<std::string> names;
  std::vector<unsigned char> types;  // d_type of each name
  std::string xml;
  std::vector<std::pair<ResourcePath, std::pair<dev_t, ino_t>>> subdirs;
};

struct Job {
  std::atomic<bool> taken{false};
  std::promise<void> done;
  std::future<void> ready = done.get_future();
  Batch batch;
  ResourcePath dir;
  int dirFd = -1;
  bool deep = false;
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

  // Status and properties of the names of one batch, read in the directory `dirFd`.
  // An infinite walk lists a link to a directory but does not go through it: what lies
  // behind the link is judged where it really is, when asked for by its own path.
  void batch(Batch& b, int dirFd, const ResourcePath& dir, bool deep) {
    // About 750 bytes an entry with all properties: the text seldom grows again.
    b.xml.reserve(b.names.size() * 800);
    for (size_t i = 0; i < b.names.size(); ++i) {
      const std::string& n = b.names[i];
      EntryInfo info = statEntry(dirFd, n.c_str());
      if (!info.exists) continue;
      ResourcePath child = childOf(dir, n);
      resource(b.xml, child, info, dirFd, n.c_str());
      if (!deep || !info.dir) continue;
      bool link = b.types[i] == DT_LNK;
      if (b.types[i] == DT_UNKNOWN) {
        struct stat st {};
        link = ::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
      }
      if (!link) b.subdirs.push_back({std::move(child), {info.dev, info.ino}});
    }
  }

  std::function<std::string(const LockInfo&, bool)> lockXml;
};

}  // namespace

asio::awaitable<void> DavHandler::propfind(Ctx& c) {
  std::string_view depthText = c.req.header("Depth");
  int depth;
  if (depthText == "0")
    depth = 0;
  else if (depthText == "1")
    depth = 1;
  else if (depthText.empty() || depthText == "infinity" || depthText == "Infinity")
    depth = -1;
  else {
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

  Walker w{*this, root_, props_, locks_, *q, !locks_.empty(), {}};
  w.lockXml = [this](const LockInfo& l, bool dir) { return activeLockXml(l, dir); };
  MultiStatusWriter out(c.res);
  out.begin();
  // The properties of the resource itself are read through what the gate judged.
  const Place at = q->needDead ? judgedPlace(c.req.judged, c.path) : Place();
  const fs::UniqueFd* entry = judgedEntry(c);
  const PropsAt held = at.props(entry ? entry->get() : -1);
  w.resource(out.buffer(), c.path, c.info, -1, nullptr, at && entry ? &held : nullptr);
  bool ok = co_await out.commit();
  if (c.info.dir && depth != 0 && ok) {
    struct DirCloser {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    // Directories still to read; a directory met twice (through a link) is read once.
    std::vector<ResourcePath> pending{c.path};
    std::set<std::pair<dev_t, ino_t>> seen{{c.info.dev, c.info.ino}};
    // The names of a directory are read here (the hidden filter belongs to this request's
    // thread); their status and properties are made on the blocking pool, a few batches at
    // a time, and written in order as each completes.
    std::deque<std::shared_ptr<Job>> inFlight;
    // The front batch: made here when no pool thread has taken it yet (so a busy pool never
    // holds a listing up), else awaited from the thread making it.
    auto finishOne = [&]() -> Batch {
      std::shared_ptr<Job> j = std::move(inFlight.front());
      inFlight.pop_front();
      if (!j->taken.exchange(true))
        w.batch(j->batch, j->dirFd, j->dir, j->deep);
      else
        j->ready.wait();
      return std::move(j->batch);
    };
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
      fs::UniqueFd fd = openDir(dirPath);
      std::unique_ptr<DIR, DirCloser> d(fd ? ::fdopendir(fd.get()) : nullptr);
      if (!d) continue;
      fd.release();
      int dirFd = ::dirfd(d.get());
      Batch next;
      auto submit = [&] {
        auto job = std::make_shared<Job>();
        job->batch = std::move(next);
        job->dir = dirPath;
        job->dirFd = dirFd;
        job->deep = depth < 0;
        inFlight.push_back(job);
        // The walker is only touched by the thread that takes the job, and a job is taken
        // before the listing ends.
        Walker* walker = &w;
        asio::post(blockingPool(), [job, walker] {
          if (job->taken.exchange(true)) return;
          walker->batch(job->batch, job->dirFd, job->dir, job->deep);
          job->done.set_value();
        });
        next = Batch();
      };
      bool more = true;
      while (ok && (more || !inFlight.empty())) {
        while (more && inFlight.size() < kInFlight) {
          auto* e = ::readdir(d.get());
          if (!e) {
            more = false;
            if (!next.names.empty()) submit();
            break;
          }
          std::string_view n = e->d_name;
          if (n == "." || n == ".." || isOwnName(n)) continue;
          if (fs::isStateDirEntry(dirFd, e->d_ino)) continue;
          if (c.hidden && c.hidden(childOf(dirPath, n))) continue;
          next.names.emplace_back(n);
          next.types.push_back(e->d_type);
          if (next.names.size() == kBatch) submit();
        }
        if (inFlight.empty()) break;
        Batch done = finishOne();
        ok = co_await out.write(done.xml);
        for (auto& [child, id] : done.subdirs)
          if (seen.insert(id).second) pending.push_back(std::move(child));
      }
      // Batches still running use this directory: wait for them before it closes.
      while (!inFlight.empty()) finishOne();
    }
  }
  if (!ok) {
    c.res.abort();
    co_return;
  }
  co_await out.end();
}

}  // namespace tavu::webdav
