#pragma once
// Write locks held in memory for the whole process: exclusive and shared, on one resource or
// on a collection with everything below it, each with a timeout and the principal that took
// it. Safe for concurrent use. Bounded per resource, per principal and in all, so that no
// client can make the table (or the lock discovery of a resource) grow without end; indexed
// by root and by expiry, so that the cost of a look-up follows the depth of the path and the
// locks met there, not the size of the table.
#include "webdav/dav_path.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavu::webdav {

enum class LockScope { Exclusive, Shared };

struct LockInfo {
  std::string token;  // "urn:uuid:..."
  ResourcePath root;
  bool infinite = false;  // Depth: infinity
  LockScope scope = LockScope::Exclusive;
  std::string ownerXml;   // the owner element as the client sent it, or empty
  std::string principal;  // the account that took it ("" for the guest)
  uint32_t timeoutSeconds = 0;
  std::chrono::steady_clock::time_point expires;

  // Whether the lock reaches `p`: its own root, or below it for a deep lock.
  bool covers(const ResourcePath& p) const { return p == root || (infinite && isWithin(p, root)); }
  // Seconds left, at least 0.
  uint32_t secondsLeft(std::chrono::steady_clock::time_point now) const;
};

// Why a lock was not granted.
enum class LockRefusal {
  None,
  Conflict,       // an existing lock is in the way
  ResourceFull,   // the resource holds as many (shared) locks as it may
  PrincipalFull,  // the principal holds as many locks as it may
  TableFull,      // the whole table is full
};

struct LockRequest {
  ResourcePath root;
  bool infinite = false;
  LockScope scope = LockScope::Exclusive;
  std::string ownerXml;
  uint32_t timeoutSeconds = 0;
  std::string principal;
};

struct LockGrant {
  std::optional<LockInfo> lock;
  LockRefusal refusal = LockRefusal::None;
};

class LockSystem {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer (and infinite) timeouts are cut to this.
  static constexpr uint32_t kMaxTimeout = 24 * 3600;
  static constexpr uint32_t kDefaultTimeout = 3600;

  // A client keeps a handful of locks; these leave room for many clients of one account
  // while keeping the table, and every answer that lists the locks of a resource, small.
  struct Limits {
    size_t perResource = 32;
    size_t perPrincipal = 1000;
    size_t total = 10000;
  };

  LockSystem() = default;
  explicit LockSystem(Limits limits) : limits_(limits) {}

  LockGrant grant(LockRequest request, Clock::time_point now = Clock::now());
  // A new lock of the guest, or nullopt when it is not granted.
  std::optional<LockInfo> create(const ResourcePath& root, bool infinite, LockScope scope,
                                 std::string ownerXml, uint32_t timeoutSeconds,
                                 Clock::time_point now = Clock::now());
  // A fresh timeout for the lock `token`; nullopt when it does not exist.
  std::optional<LockInfo> refresh(const std::string& token, uint32_t timeoutSeconds,
                                  Clock::time_point now = Clock::now());
  bool unlock(const std::string& token, Clock::time_point now = Clock::now());
  std::optional<LockInfo> find(const std::string& token, Clock::time_point now = Clock::now());

  // Every lock that reaches `p`.
  std::vector<LockInfo> covering(const ResourcePath& p, Clock::time_point now = Clock::now());
  // The locks a change of `p` (and, when `deep`, of everything below it) runs into, other than
  // those whose tokens the request submitted.
  std::vector<LockInfo> conflicts(const ResourcePath& p, bool deep,
                                  const std::vector<std::string>& submitted,
                                  Clock::time_point now = Clock::now());
  // Removes the locks of `p` and everything below it (the resources are gone).
  void removeWithin(const ResourcePath& p);
  // Whether any lock exists at all: lets listings skip the look-ups.
  bool empty(Clock::time_point now = Clock::now());

  static uint32_t capTimeout(uint32_t seconds);

 private:
  using Locks = std::map<std::string, LockInfo>;  // by token

  void expire(Clock::time_point now);
  void erase(Locks::iterator it);
  // Calls f(lock) for every lock whose root is `p` or one of its ancestors (f may not change
  // the table).
  template <class F>
  void forRootsAbove(const ResourcePath& p, F&& f) const;
  // The same for the locks whose root lies strictly below `p`.
  template <class F>
  void forRootsBelow(const ResourcePath& p, F&& f) const;

  Limits limits_;
  std::mutex mutex_;
  Locks locks_;
  std::set<std::pair<ResourcePath, std::string>> byRoot_;         // (root, token)
  std::set<std::pair<Clock::time_point, std::string>> byExpiry_;  // (expires, token)
  std::map<std::string, size_t> perPrincipal_;
};

// The Timeout header: the first usable "Second-n" or "Infinite" in the list, capped;
// the default when there is none.
uint32_t parseTimeout(std::string_view header);

// "urn:uuid:" and a random UUID.
std::string newLockToken();

}  // namespace tavu::webdav
