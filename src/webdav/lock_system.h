#pragma once
// Write locks held in memory for the whole process: exclusive and shared, on one resource or
// on a collection with everything below it, each with a timeout. Safe for concurrent use.
#include "webdav/dav_path.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavu::webdav {

enum class LockScope { Exclusive, Shared };

struct LockInfo {
  std::string token;  // "urn:uuid:..."
  ResourcePath root;
  bool infinite = false;  // Depth: infinity
  LockScope scope = LockScope::Exclusive;
  std::string ownerXml;  // the owner element as the client sent it, or empty
  uint32_t timeoutSeconds = 0;
  std::chrono::steady_clock::time_point expires;

  // Whether the lock reaches `p`: its own root, or below it for a deep lock.
  bool covers(const ResourcePath& p) const { return p == root || (infinite && isWithin(p, root)); }
  // Seconds left, at least 0.
  uint32_t secondsLeft(std::chrono::steady_clock::time_point now) const;
};

class LockSystem {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer (and infinite) timeouts are cut to this.
  static constexpr uint32_t kMaxTimeout = 24 * 3600;
  static constexpr uint32_t kDefaultTimeout = 3600;

  // A new lock, or nullopt when an existing lock conflicts with it.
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
  void expire(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, LockInfo> locks_;  // by token
};

// The Timeout header: the first usable "Second-n" or "Infinite" in the list, capped;
// the default when there is none.
uint32_t parseTimeout(std::string_view header);

// "urn:uuid:" and a random UUID.
std::string newLockToken();

}  // namespace tavu::webdav
