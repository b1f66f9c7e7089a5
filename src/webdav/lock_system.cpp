/*
 * Grants, renews, releases and looks up write locks in one table keyed by token, with two ordered
 * indexes (root, expiry) and a count per principal that must change together with it. Public calls
 * take the mutex, and those given a time first drop what has expired, so later steps see live
 * locks only. Path questions are answered by two walks over the root index, one up through the
 * ancestors and one down through the subtree. The private helpers expect the mutex to be held
 * already; it is not recursive, so they must not take it.
 */
#include "webdav/lock_system.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>

namespace tavu::webdav {

uint32_t LockInfo::secondsLeft(std::chrono::steady_clock::time_point now) const {
  if (expires <= now) return 0;
  // Rounded up: a lock granted for n seconds reports n, not n - 1.
  auto s = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
  // 1.2 seconds left gives 2. The cast loses nothing for locks made here, since capTimeout keeps
  // them within 86400 seconds.
  return static_cast<uint32_t>(s);
}

// Zero counts as no wish and gets the longest timeout, not a lock that ends at once.
uint32_t LockSystem::capTimeout(uint32_t seconds) {
  if (seconds == 0 || seconds > kMaxTimeout) return kMaxTimeout;
  return seconds;
}

// Takes a lock out of the table, both indexes and its principal's count. The table entry goes
// last, because `l` refers into it and supplies the keys for the others.
void LockSystem::erase(Locks::iterator it) {
  const LockInfo& l = it->second;
  byRoot_.erase({l.root, l.token});
  byExpiry_.erase({l.expires, l.token});
  auto owner = perPrincipal_.find(l.principal);
  // A count that reaches zero is removed, so the map holds only principals that still have locks.
  if (owner != perPrincipal_.end() && --owner->second == 0) perPrincipal_.erase(owner);
  locks_.erase(it);
}

void LockSystem::expire(Clock::time_point now) {
  // The earliest expiry comes first, so the loop stops at the first live lock. A lock whose expiry
  // equals `now` is already over.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    auto it = locks_.find(byExpiry_.begin()->second);
    if (it == locks_.end()) {
      byExpiry_.erase(byExpiry_.begin());
      continue;
    }
    erase(it);
  }
}

// For "a/b/c" this visits the roots "", "a", "a/b" and "a/b/c", each by its own index search.
// Depth is not checked: a shallow lock on "a" is passed to `f` too, so callers test covers()
// themselves.
template <class F>
void LockSystem::forRootsAbove(const ResourcePath& p, F&& f) const {
  auto at = [&](std::string_view root) {
    for (auto it = byRoot_.lower_bound({std::string(root), std::string()});
         it != byRoot_.end() && it->first == root; ++it) {
      auto l = locks_.find(it->second);
      if (l != locks_.end()) f(l->second);
    }
  };
  at("");
  // The empty path is its own root and has just been visited; going on would report its locks
  // twice.
  if (p.empty()) return;
  for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1))
    at(std::string_view(p).substr(0, i));
  at(p);
}

template <class F>
void LockSystem::forRootsBelow(const ResourcePath& p, F&& f) const {
  // Below "a" lie the roots from "a/" up to, not including, "a0" ('0' follows '/'); below the
  // served directory lies every other root.
  auto it = p.empty() ? byRoot_.begin() : byRoot_.lower_bound({p + "/", std::string()});
  // For "a", the names "a.txt" and "ab" fall outside the range: '.' sorts before '/', and 'b'
  // after '0'.
  const std::string end = p + "0";
  for (; it != byRoot_.end(); ++it) {
    if (p.empty() && it->first.empty()) continue;
    if (!p.empty() && it->first >= end) break;
    auto l = locks_.find(it->second);
    if (l != locks_.end()) f(l->second);
  }
}

// Conflicts are checked before the limits, so a caller blocked by another lock learns that first.
// Two locks conflict unless both are shared.
LockGrant LockSystem::grant(LockRequest r, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  LockGrant out;
  // Locks meet where one reaches the other's root.
  size_t onResource = 0;
  bool conflict = false;
  forRootsAbove(r.root, [&](const LockInfo& l) {
    // Counted before the covers() test: the limit per resource concerns locks rooted exactly here,
    // not deep ones reaching it from above.
    if (l.root == r.root) ++onResource;
    if (!l.covers(r.root)) return;
    if (r.scope == LockScope::Exclusive || l.scope == LockScope::Exclusive) conflict = true;
  });
  if (!conflict && r.infinite)
    forRootsBelow(r.root, [&](const LockInfo& l) {
      if (r.scope == LockScope::Exclusive || l.scope == LockScope::Exclusive) conflict = true;
    });
  if (conflict) {
    out.refusal = LockRefusal::Conflict;
    return out;
  }
  auto owner = perPrincipal_.find(r.principal);
  if (onResource >= limits_.perResource) {
    out.refusal = LockRefusal::ResourceFull;
  } else if (owner != perPrincipal_.end() && owner->second >= limits_.perPrincipal) {
    out.refusal = LockRefusal::PrincipalFull;
  } else if (locks_.size() >= limits_.total) {
    out.refusal = LockRefusal::TableFull;
  }
  if (out.refusal != LockRefusal::None) return out;

  LockInfo info;
  info.token = newLockToken();
  info.root = std::move(r.root);
  info.infinite = r.infinite;
  info.scope = r.scope;
  info.ownerXml = std::move(r.ownerXml);
  info.principal = std::move(r.principal);
  info.timeoutSeconds = capTimeout(r.timeoutSeconds);
  info.expires = now + std::chrono::seconds(info.timeoutSeconds);
  byRoot_.emplace(info.root, info.token);
  byExpiry_.emplace(info.expires, info.token);
  ++perPrincipal_[info.principal];
  // The table receives a copy, and only then is `info` moved into the answer; the index entries
  // above needed its strings intact.
  locks_.emplace(info.token, info);
  out.lock = std::move(info);
  return out;
}

// Goes through grant() with an empty principal, so guest locks share one count. It takes no mutex
// itself, since grant() does.
std::optional<LockInfo> LockSystem::create(const ResourcePath& root, bool infinite, LockScope scope,
                                           std::string ownerXml, uint32_t timeoutSeconds,
                                           Clock::time_point now) {
  return grant({root, infinite, scope, std::move(ownerXml), timeoutSeconds, {}}, now).lock;
}

std::optional<LockInfo> LockSystem::refresh(const std::string& token, uint32_t timeoutSeconds,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  LockInfo& l = it->second;
  // The index key contains the old expiry, so it must go before `expires` changes. Left behind, it
  // would make expire() remove the renewed lock at its former time.
  byExpiry_.erase({l.expires, l.token});
  l.timeoutSeconds = capTimeout(timeoutSeconds);
  l.expires = now + std::chrono::seconds(l.timeoutSeconds);
  byExpiry_.emplace(l.expires, l.token);
  return l;
}

bool LockSystem::unlock(const std::string& token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return false;
  erase(it);
  return true;
}

std::optional<LockInfo> LockSystem::find(const std::string& token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::vector<LockInfo> LockSystem::covering(const ResourcePath& p, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<LockInfo> out;
  if (locks_.empty()) return out;
  forRootsAbove(p, [&](const LockInfo& l) {
    if (l.covers(p)) out.push_back(l);
  });
  return out;
}

// A deep change also meets every lock rooted below `p`, even a shallow one. Shared locks are
// listed like exclusive ones unless their token was submitted.
std::vector<LockInfo> LockSystem::conflicts(const ResourcePath& p, bool deep,
                                            const std::vector<std::string>& submitted,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<LockInfo> out;
  if (locks_.empty()) return out;
  auto consider = [&](const LockInfo& l) {
    if (std::find(submitted.begin(), submitted.end(), l.token) != submitted.end()) return;
    out.push_back(l);
  };
  forRootsAbove(p, [&](const LockInfo& l) {
    if (l.covers(p)) consider(l);
  });
  if (deep) forRootsBelow(p, consider);
  return out;
}

void LockSystem::removeWithin(const ResourcePath& p) {
  std::lock_guard lock(mutex_);
  // Tokens are gathered first and erased afterwards, as erasing during a walk would invalidate its
  // iterator into the root index.
  std::vector<std::string> gone;
  auto collect = [&](const LockInfo& l) { gone.push_back(l.token); };
  forRootsAbove(p, [&](const LockInfo& l) {
    if (l.root == p) collect(l);
  });
  forRootsBelow(p, collect);
  for (auto& t : gone) {
    auto it = locks_.find(t);
    if (it != locks_.end()) erase(it);
  }
}

bool LockSystem::empty(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  return locks_.empty();
}

// Items are tried in order and unusable ones skipped: "Second-x, Second-60" gives 60, and
// "Second-0" alone gives the default. Names are matched with exact case.
uint32_t parseTimeout(std::string_view header) {
  size_t i = 0;
  while (i < header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view item = header.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "Infinite") return LockSystem::kMaxTimeout;
    if (item.starts_with("Second-")) {
      std::string_view digits = item.substr(7);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A number too large even for 64 bits is still a valid wish for a long lock, so it gets the
      // maximum. Smaller ones are clamped before narrowing; otherwise 4294967297 would wrap to 1.
      if (ec == std::errc::result_out_of_range) return LockSystem::kMaxTimeout;
      if (ec == std::errc() && p == digits.data() + digits.size() && v > 0)
        return LockSystem::capTimeout(static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)));
    }
    i = j + 1;
  }
  return LockSystem::kDefaultTimeout;
}

std::string newLockToken() {
  // One generator per thread, because a generator object may not be used by several threads at
  // once.
  thread_local boost::uuids::random_generator gen;
  return "urn:uuid:" + boost::uuids::to_string(gen());
}

}  // namespace tavu::webdav
