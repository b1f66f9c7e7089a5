#include "access/resolved_top.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "paths/mul_path_mgr.h"

namespace tavu {

namespace {

std::optional<std::string> libraryRealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// The path with every link followed, as realpath() gives it, in three system calls whatever
// the depth: the kernel follows the links while opening (O_PATH opens nothing for reading
// and never acts on a device) and names what it reached under /proc/self/fd. errno says why
// it failed, as realpath() would. Without /proc, or for a name the kernel marks as no longer
// linked, realpath() answers.
std::optional<std::string> linkedRealPath(const std::string& p) {
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return libraryRealPath(p);
  std::string out(buf, static_cast<size_t>(n));
  if (out.ends_with(" (deleted)")) return libraryRealPath(p);
  return out;
}

std::atomic<bool> noOpenat2{false};

// Most paths hold no link at all, and then a clean absolute path is its own real path: one
// open that refuses every link shows it in two system calls. The walk stops at the first
// element that is missing or out of reach just as realpath()'s does, with the same errno; a
// link on the way (ELOOP) leaves the answer to the full resolution.
// `clean`: the caller knows `p` to be absolute and clean already. `p` becomes its real path;
// it stays as it was when that fails. `known`, when given, receives what a stat of `p` shows
// when no link is on the way (looked at through the descriptor the check opened).
bool resolveInPlace(std::string& p, bool clean, std::optional<struct stat>* known = nullptr) {
  if (!noOpenat2.load(std::memory_order_relaxed) &&
      (clean || (!p.empty() && p.front() == '/' && isCleanPath(p)))) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
    if (fd >= 0) {
      if (known) {
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) == 0) *known = st;
      }
      ::close(static_cast<int>(fd));
      return true;
    }
    if (errno == ENOSYS || errno == EINVAL || errno == E2BIG || errno == EPERM)
      noOpenat2.store(true, std::memory_order_relaxed);
    else if (errno != ELOOP)
      return false;
  }
  std::optional<std::string> r = linkedRealPath(p);
  if (!r) return false;
  p = std::move(*r);
  return true;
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
        shares->push_back({*r, baseName(root)});
    cache.roots = mgr.SubRootPaths;
    cache.shares = std::move(shares);
  }
  shares_ = cache.shares;
}

std::optional<std::string> ResolvedTop::resolve(const std::string& real, FinalLink final,
                                                std::optional<struct stat>* known) {
  if (real.find('\0') != std::string::npos) return std::nullopt;
  std::string path = isCleanPath(real) ? real : cleanPath(real);
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The elements that do not exist (yet) are kept as written: no link hides in them.
  std::string tail;
  if (final == FinalLink::AsEntry && path != "/") {
    size_t cut = path.rfind('/');
    tail = path.substr(cut + 1);
    path.resize(cut == 0 ? 1 : cut);
  }
  for (;;) {
    errno = 0;
    if (resolveInPlace(path, true, tail.empty() ? known : nullptr))
      return joined(std::move(path), tail);
    if ((errno != ENOENT && errno != ENOTDIR) || path == "/") return std::nullopt;
    size_t cut = path.rfind('/');
    std::string last = path.substr(cut + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    path.resize(cut == 0 ? 1 : cut);
  }
}

std::optional<std::string> ResolvedTop::topOf(const std::string& real, FinalLink final,
                                              fs::StateDirReach* stateReach,
                                              std::optional<struct stat>* known) const {
  std::optional<std::string> r = resolve(real, final, known);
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
