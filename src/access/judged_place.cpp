/*
 * Turns a virtual path into a judgement that holds open descriptors, and later turns that
 * judgement into a folder and a name to act on. The judge functions map the path, resolve it and
 * store what was opened: the entry itself, or its parent folder when just the last element is
 * missing. The place functions then duplicate those descriptors, or reopen a folder by its
 * link-free path, without mapping the path again.
 */
#include "access/judged_place.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "access/authority.h"
#include "fs/no_links.h"
#include "paths/mul_path_mgr.h"

namespace tavu {

namespace {

// The judgement shares its descriptor, while a place owns and closes its own, so the copy may
// outlive the judgement.
fs::UniqueFd duplicate(const std::shared_ptr<const fs::UniqueFd>& held) {
  if (!held || !held->valid()) return {};
  return fs::UniqueFd(::fcntl(held->get(), F_DUPFD_CLOEXEC, 0));
}

// The folder part of a link-free path ("/" for an entry of the file-system root).
std::string folderOf(const std::string& path, size_t cut) {
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace

JudgedPlace placeOfJudged(const http::JudgedTarget& t) {
  JudgedPlace at;
  if (!t.resolved) return at;
  const std::string& resolved = *t.resolved;
  const size_t cut = resolved.rfind('/');
  // "/a/b" gives the name "b" in "/a", and "/a" gives "a" in "/". The root itself has no name
  // after its slash and yields an empty place.
  if (cut == std::string::npos || cut + 1 >= resolved.size()) return at;
  at.name = resolved.substr(cut + 1);
  at.dirPath = folderOf(resolved, cut);
  if (t.parent)
    at.dir = duplicate(t.parent);
  else if (t.entry)
    at.dir = fs::openNoLinks(at.dirPath, O_PATH | O_DIRECTORY);
  return at;
}

JudgedPlace placeInJudged(const http::JudgedTarget& folder, std::string_view name) {
  JudgedPlace at;
  at.name = std::string(name);
  if (!folder.resolved) return at;
  at.dirPath = *folder.resolved;
  at.dir = duplicate(folder.entry);
  return at;
}

std::optional<Reached> missingBelowJudged(const http::JudgedTarget& t) {
  if (!t.resolved || t.entry) {
    // Callers read the cause from errno, so it is set here: an entry that exists wins over any
    // stored error.
    errno = t.entry ? EEXIST : (t.reachError != 0 ? t.reachError : ENOENT);
    return std::nullopt;
  }
  Reached r;
  r.path = *t.resolved;
  if (t.parent) {
    r.fd = duplicate(t.parent);
    r.missing = 1;
    if (!r.fd) return std::nullopt;
    return r;
  }
  // Several elements are missing: what the gate found on the way was not kept.
  std::string dir = r.path;
  // Climbs one element per round. With "/s" the nearest folder above "/s/a/b/c", it tries
  // "/s/a/b", "/s/a" and "/s", and returns the last with missing at 3.
  for (;;) {
    const size_t cut = dir.rfind('/');
    if (cut == std::string::npos || dir == "/") {
      errno = ENOENT;
      return std::nullopt;
    }
    dir = folderOf(dir, cut);
    ++r.missing;
    r.fd = fs::openNoLinks(dir, O_PATH | O_DIRECTORY);
    if (r.fd) return r;
    // Only a missing folder lets the climb go on; a link or a refused open ends it.
    if (errno != ENOENT) return std::nullopt;
  }
}

void holdReached(http::JudgedTarget& t, std::optional<Reached> reached) {
  if (!reached) {
    // Reads the errno of the failed resolution, so nothing that may change errno can run between
    // the two.
    t.reachError = errno != 0 ? errno : ENOENT;
    return;
  }
  t.resolved = std::move(reached->path);
  auto held = std::make_shared<const fs::UniqueFd>(std::move(reached->fd));
  // With two or more elements missing neither field is set and the descriptor closes on return,
  // which is why missingBelowJudged has to climb.
  if (reached->whole) {
    // Through a link, the stat is that of what the link led to: the entry held.
    struct stat st {};
    if (!t.realStat && ::fstat(held->get(), &st) == 0) t.realStat = st;
    t.entry = std::move(held);
  } else if (reached->missing == 1) {
    t.parent = std::move(held);
  }
}

namespace {

http::JudgedTarget judgeMapped(std::string path, std::string real, FinalLink final) {
  http::JudgedTarget t;
  t.path = std::move(path);
  const MulPathMgr& mgr = mulPathMgr();
  t.top = getTopPath(t.path, mgr, real);
  if (!real.empty()) {
    fs::StateDirReach reach = fs::StateDirReach::Apart;
    std::optional<Reached> reached;
    std::optional<std::string> top =
        ResolvedTop(mgr).topOf(real, final, &reach, &t.realStat, &reached);
    if (top) t.top = std::move(*top);
    t.inStateDir = reach == fs::StateDirReach::Inside;
    t.holdsStateDir = reach == fs::StateDirReach::Holds;
    holdReached(t, std::move(reached));
  }
  t.real = std::move(real);
  return t;
}

}  // namespace

http::JudgedTarget judgeVirtualPath(std::string path, FinalLink final) {
  // Mapped in its own statement, because path is moved from in the next one and argument
  // evaluation has no fixed order.
  std::string real = mulPathMgr().realPath(path);
  return judgeMapped(std::move(path), std::move(real), final);
}

http::JudgedTarget judgeVirtualPathToRead(std::string path) {
  const MulPathMgr& mgr = mulPathMgr();
  std::string real = mgr.realPath(path);
  if (real.empty()) return judgeMapped(std::move(path), std::move(real), FinalLink::Follow);
  std::optional<ReadOpened> opened = ResolvedTop(mgr).openRegularToRead(real);
  if (!opened) return judgeMapped(std::move(path), std::move(real), FinalLink::Follow);
  // No link on the way: the path is its own resolution, and the open was the judgement.
  http::JudgedTarget t;
  t.path = std::move(path);
  t.top = std::move(opened->top);
  t.realStat = opened->st;
  t.resolved = std::move(opened->resolved);
  t.entry = std::make_shared<const fs::UniqueFd>(std::move(opened->fd));
  t.entryReadable = true;
  t.real = std::move(real);
  return t;
}

}  // namespace tavu
