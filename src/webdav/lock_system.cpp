/*
 * Holds the server's locks in memory, in one map keyed by token and guarded by one mutex. The
 * operations that are given a time first drop the locks that have run out by then, so an expired
 * lock cannot block, be refreshed or be found, and no timer is needed. Callers get copies of
 * LockInfo, which later changes to the table do not reach. parseTimeout turns the request header
 * into the seconds that create and refresh expect.
 */
#include "webdav/lock_system.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>

namespace tavu::webdav {

uint32_t LockInfo::secondsLeft(std::chrono::steady_clock::time_point now) const {
  // Also keeps a negative difference from turning into a huge unsigned number below.
  if (expires <= now) return 0;
  // Rounded up: a lock granted for n seconds reports n, not n - 1.
  auto s = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
  return static_cast<uint32_t>(s);
}

uint32_t LockSystem::capTimeout(uint32_t seconds) {
  // Zero is taken as a wish for the longest time, not as a lock that ends at once.
  if (seconds == 0 || seconds > kMaxTimeout) return kMaxTimeout;
  return seconds;
}

// Does not lock the mutex itself; the caller must already hold it. A lock ends at the very moment
// of expires, in agreement with secondsLeft giving 0 then.
void LockSystem::expire(Clock::time_point now) {
  std::erase_if(locks_, [&](auto& kv) { return kv.second.expires <= now; });
}

// The check and the insertion happen under one hold of the mutex, so two requests cannot both win
// an exclusive lock. nullopt means a conflict.
std::optional<LockInfo> LockSystem::create(const ResourcePath& root, bool infinite, LockScope scope,
                                           std::string ownerXml, uint32_t timeoutSeconds,
                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  for (auto& [t, l] : locks_) {
    // Locks meet where one reaches the other's root.
    bool meets = l.covers(root) || (infinite && isWithin(l.root, root));
    if (!meets) continue;
    // Only two shared locks may meet; it takes just one exclusive side to refuse.
    if (scope == LockScope::Exclusive || l.scope == LockScope::Exclusive) return std::nullopt;
  }
  LockInfo info;
  info.token = newLockToken();
  info.root = root;
  info.infinite = infinite;
  info.scope = scope;
  info.ownerXml = std::move(ownerXml);
  info.timeoutSeconds = capTimeout(timeoutSeconds);
  info.expires = now + std::chrono::seconds(info.timeoutSeconds);
  locks_.emplace(info.token, info);
  return info;
}

// The new time counts from now and is not added to what was left. The token stays the same, and
// nullopt stands for an unknown or expired one.
std::optional<LockInfo> LockSystem::refresh(const std::string& token, uint32_t timeoutSeconds,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  it->second.timeoutSeconds = capTimeout(timeoutSeconds);
  it->second.expires = now + std::chrono::seconds(it->second.timeoutSeconds);
  return it->second;
}

bool LockSystem::unlock(const std::string& token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  // False when the token is unknown or its lock had already run out.
  return locks_.erase(token) > 0;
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
  for (auto& [t, l] : locks_)
    if (l.covers(p)) out.push_back(l);
  return out;
}

std::vector<LockInfo> LockSystem::conflicts(const ResourcePath& p, bool deep,
                                            const std::vector<std::string>& submitted,
                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<LockInfo> out;
  for (auto& [t, l] : locks_) {
    // deep is for operations on a whole tree: a lock on /a/b then stands in the way of work on /a.
    bool hits = l.covers(p) || (deep && isWithin(l.root, p));
    if (!hits) continue;
    // A lock whose token came with the request does not hold it up.
    if (std::find(submitted.begin(), submitted.end(), t) != submitted.end()) continue;
    out.push_back(l);
  }
  return out;
}

void LockSystem::removeWithin(const ResourcePath& p) {
  std::lock_guard lock(mutex_);
  // Goes by the lock's root, so a lock placed higher up that merely reaches p stays.
  std::erase_if(locks_, [&](auto& kv) { return isWithin(kv.second.root, p); });
}

bool LockSystem::empty(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  return locks_.empty();
}

// Takes the first usable item of the comma-separated list: "Foo, Second-120" skips Foo and gives
// 120, before the cap. "Second-0", trailing characters and other spellings are passed over, and
// the default applies when nothing is left.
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
      // A number too large even for 64 bits is still a valid wish for a long time, so it gets the
      // maximum.
      if (ec == std::errc::result_out_of_range) return LockSystem::kMaxTimeout;
      if (ec == std::errc() && p == digits.data() + digits.size() && v > 0)
        return LockSystem::capTimeout(static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)));
    }
    i = j + 1;
  }
  return LockSystem::kDefaultTimeout;
}

std::string newLockToken() {
  // One generator per thread, so making a token needs no lock of its own.
  thread_local boost::uuids::random_generator gen;
  return "urn:uuid:" + boost::uuids::to_string(gen());
}

}  // namespace tavu::webdav
