#include "access/resolved_top.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "fs/no_links.h"
#include "paths/mul_path_mgr.h"

namespace tavu {

namespace {

std::optional<std::string> libraryRealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// Where the descriptor's entry lies, as the kernel names it under /proc/self/fd; nullopt
// without /proc, or for an entry no longer linked.
std::optional<std::string> pathOfFd(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string out(buf, static_cast<size_t>(n));
  if (out.ends_with(" (deleted)")) return std::nullopt;
  return out;
}

// `p` opened (O_PATH) as its real path, with the descriptor of what was opened: `p` becomes
// the path the entry really lies at, and the descriptor is that very entry, so judging the
// path judges what the descriptor reaches. Most paths hold no link at all, and then a clean
// absolute path is its own real path: one open that refuses every link shows it. A link on
// the way (ELOOP) leaves it to an open that follows the links, whose entry the kernel names
// under /proc; without /proc the C library's realpath() names it, and that text is opened
// refusing links, so that it is what the text names that is held. The walk stops at the first
// element that is missing or out of reach just as realpath()'s does, with the same errno.
// `clean`: the caller knows `p` to be absolute and clean already. `p` stays as it was on
// failure.
fs::UniqueFd openResolved(std::string& p, bool clean) {
  if (clean || (!p.empty() && p.front() == '/' && isCleanPath(p))) {
    fs::UniqueFd fd = fs::openNoLinks(p, O_PATH);
    if (fd) return fd;
    if (errno != ELOOP) return fd;
  }
  fs::UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return fd;
  if (std::optional<std::string> named = pathOfFd(fd.get())) {
    p = std::move(*named);
    return fd;
  }
  std::optional<std::string> r = libraryRealPath(p);
  if (!r) return fs::UniqueFd();
  fs::UniqueFd held = fs::openNoLinks(*r, O_PATH);
  if (held) p = std::move(*r);
  return held;
}

bool resolveInPlace(std::string& p, bool clean, std::optional<struct stat>* known = nullptr) {
  fs::UniqueFd fd = openResolved(p, clean);
  if (!fd) return false;
  if (known) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) *known = st;
  }
  return true;
}

// The absolute, clean `path` with one openat2 that refuses every link and magic link on the
// way.
fs::UniqueFd openLinkFree(const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  return fd >= 0 ? fs::UniqueFd(static_cast<int>(fd)) : fs::UniqueFd();
}

std::optional<std::string> systemRealPath(const std::string& p) {
  std::string r = p;
  if (!resolveInPlace(r, false)) return std::nullopt;
  return r;
}

std::string joined(std::string dir, std::string_view rest) {
  if (rest.empty()) return dir;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  dir.append(rest);
  return dir;
}

}  // namespace

// The shared directories are resolved once per thread for the table they come from: every
// request that is judged by its top path builds a ResolvedTop, and the table does not change
// while serving. A thread of its own keeps the cache free of locks.
ResolvedTop::ResolvedTop(const MulPathMgr& mgr) : multi_(mgr.multiMode()) {
  struct Cache {
    std::vector<std::string> roots;
    std::shared_ptr<const std::vector<Share>> shares;
  };
  thread_local Cache cache;
  if (!cache.shares || cache.roots != mgr.SubRootPaths) {
    auto shares = std::make_shared<std::vector<Share>>();
    for (const std::string& root : mgr.SubRootPaths)
      if (std::optional<std::string> r = systemRealPath(root))
        shares->push_back({*r, baseName(root), root});
    cache.roots = mgr.SubRootPaths;
    cache.shares = std::move(shares);
  }
  shares_ = cache.shares;
}

std::optional<Reached> ResolvedTop::reach(const std::string& real, FinalLink final) {
  if (real.find('\0') != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string path = isCleanPath(real) ? real : cleanPath(real);
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return std::nullopt;
  }
  // The elements that do not exist (yet) are kept as written: no link hides in them.
  std::string tail;
  if (final == FinalLink::AsEntry && path != "/") {
    size_t cut = path.rfind('/');
    tail = path.substr(cut + 1);
    path.resize(cut == 0 ? 1 : cut);
  }
  for (;;) {
    errno = 0;
    fs::UniqueFd fd = openResolved(path, true);
    if (fd) {
      Reached r;
      r.whole = tail.empty();
      r.missing =
          tail.empty() ? 0 : 1 + static_cast<int>(std::count(tail.begin(), tail.end(), '/'));
      r.path = joined(std::move(path), tail);
      r.fd = std::move(fd);
      return r;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || path == "/") return std::nullopt;
    size_t cut = path.rfind('/');
    std::string last = path.substr(cut + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    path.resize(cut == 0 ? 1 : cut);
  }
}

std::optional<std::string> ResolvedTop::resolve(const std::string& real, FinalLink final,
                                                std::optional<struct stat>* known) {
  std::optional<Reached> r = reach(real, final);
  if (!r) return std::nullopt;
  if (known && r->whole && r->path == cleanPath(real)) {
    struct stat st {};
    if (::fstat(r->fd.get(), &st) == 0) *known = st;
  }
  return std::move(r->path);
}

std::optional<std::string> ResolvedTop::topOf(const std::string& real, FinalLink final,
                                              fs::StateDirReach* stateReach,
                                              std::optional<struct stat>* known,
                                              std::optional<Reached>* reached) const {
  std::optional<Reached> opened = reach(real, final);
  // Why the resolution failed, for the caller: what follows may set errno again.
  const int reachErrno = errno;
  struct KeepErrno {
    int value;
    ~KeepErrno() { errno = value; }
  } keep{opened ? 0 : reachErrno};
  std::optional<std::string> r;
  if (opened) {
    r = opened->path;
    if (known && opened->whole && opened->path == cleanPath(real)) {
      struct stat st {};
      if (::fstat(opened->fd.get(), &st) == 0) *known = st;
    }
  }
  if (reached) *reached = std::move(opened);
  if (stateReach)
    *stateReach = fs::stateDirPath().empty() ? fs::StateDirReach::Apart
                                             : fs::stateDirReachOf(r ? *r : cleanPath(real));
  if (!r) return std::nullopt;
  if (std::optional<std::string> top = topOfResolved(*r)) return top;
  std::string p = cleanPath(real);
  while (p.size() > 1) {
    size_t cut = p.rfind('/');
    if (cut == std::string::npos) break;
    p.resize(cut == 0 ? 1 : cut);
    r = resolve(p, FinalLink::Follow);
    if (!r) return std::nullopt;
    if (std::optional<std::string> top = topOfResolved(*r)) return top;
  }
  return std::nullopt;
}

std::optional<ReadOpened> ResolvedTop::openRegularToRead(const std::string& real) const {
  if (fs::openat2Missing() || real.empty() || real.front() != '/' || !isCleanPath(real))
    return std::nullopt;
  for (const Share& s : *shares_) {
    // A share configured through a link is resolved at every request the general way, so
    // that a link changed meanwhile is followed where it now leads.
    if (s.root != s.resolved) continue;
    size_t cut;
    if (s.root == "/") {
      cut = 1;
    } else if (real.size() > s.root.size() + 1 && real.starts_with(s.root) &&
               real[s.root.size()] == '/') {
      cut = s.root.size() + 1;
    } else {
      continue;
    }
    const std::string_view rel = std::string_view(real).substr(cut);
    if (rel.empty()) return std::nullopt;  // the share itself
    ReadOpened out;
    out.resolved.reserve(s.resolved.size() + 1 + rel.size());
    out.resolved = s.resolved;
    if (out.resolved != "/") out.resolved += '/';
    out.resolved += rel;
    // What lies in the state folder, or holds it, is judged the general way and opened never.
    if (!fs::stateDirPath().empty() &&
        fs::stateDirReachOf(out.resolved) != fs::StateDirReach::Apart)
      return std::nullopt;
    std::optional<std::string> top = topOfResolved(out.resolved);
    if (!top) return std::nullopt;
    // Devices are refused before they are opened: opening some of them acts (a tape rewinds,
    // a watchdog starts, a serial line's modem lines change). A pipe is not opened either.
    struct stat before {};
    if (::lstat(out.resolved.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
      return std::nullopt;
    out.fd = openLinkFree(out.resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!out.fd) return std::nullopt;
    // Replaced between the two: whatever is there now is judged the general way.
    if (::fstat(out.fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode) ||
        out.st.st_dev != before.st_dev || out.st.st_ino != before.st_ino)
      return std::nullopt;
    out.top = std::move(*top);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ResolvedTop::topOfResolved(std::string_view resolved) const {
  for (const Share& s : *shares_) {
    if (!MulPathMgr::isWithinRoot(resolved, s.resolved)) continue;
    if (multi_) return s.name;
    std::string_view rest = resolved.substr(s.resolved.size());
    size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) return std::string("/");
    rest.remove_prefix(start);
    return std::string(rest.substr(0, rest.find('/')));
  }
  return std::nullopt;
}

bool ResolvedTop::entriesShareTop(std::string_view dir, std::optional<std::string>& top) const {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string_view::npos) return false;
  const std::string clean = cleanPath(dir);
  if (clean != dir) return false;
  const std::string inside = clean == "/" ? clean : clean + "/";
  for (const Share& s : *shares_) {
    const std::string_view root = s.resolved;
    // A share inside the directory holds one of its names and not the others.
    if (root.size() > inside.size() && root.starts_with(inside)) return false;
    const bool holds =
        root == "/" || clean == root ||
        (clean.size() > root.size() && clean.starts_with(root) && clean[root.size()] == '/');
    if (!holds) continue;
    if (multi_) {
      top = s.name;
      return true;
    }
    // With one share, the first element below it: the name itself in the share's own folder.
    std::string_view rest = std::string_view(clean).substr(root == "/" ? 0 : root.size());
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    top = std::string(rest.substr(0, rest.find('/')));
    return true;
  }
  return false;
}

}  // namespace tavu
