#pragma once
// Session tokens ended by a logout before their expiry. The list lives in memory and, once a
// file is named, in the state folder as well, so that a restart does not bring a logged-out
// session back. Each entry is a digest of the token's signature (never the token itself: the
// file must not be a store of sessions) with the token's last valid second; an entry goes once
// that second has passed, since the token is refused for its age from then on.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavu {

class RevokedTokens {
 public:
  // Reads the list from `path` (a missing file is an empty list; lines that are not entries
  // and entries already expired at `now` are dropped, and leave the file with the next save)
  // and writes every later change there. Returns the failure reason when the file exists but
  // cannot be read.
  std::optional<std::string> load(const std::string& path, int64_t now);
  // Forgets the file and every entry (tests).
  void reset();

  // `signature` is the token's raw signature; `expiry` its last valid second.
  void add(std::string_view signature, int64_t expiry, int64_t now);
  bool contains(std::string_view signature) const;
  size_t size() const;

  // Writes the list to its file when it changed since the last write: a new file under a
  // temporary name, then renamed over the old one, so a crash leaves one or the other whole.
  // Concurrent calls write one after the other, each with everything added before it began.
  // Returns the failure reason; nothing to do (no file, no change) is no failure.
  std::optional<std::string> save(int64_t now);

  // The file's name in the state folder.
  static constexpr const char* kFileName = "revoked-tokens";

 private:
  static std::string digestOf(std::string_view signature);
  void prune(int64_t now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> revoked_;  // digest -> last valid second
  size_t sweepAt_ = kFirstSweep;
  std::string path_;
  uint64_t changes_ = 0;  // counts additions
  uint64_t saved_ = 0;    // the count the file holds
  std::mutex saving_;     // one writer at a time, so the newest list is renamed last
  static constexpr size_t kFirstSweep = 1024;
};

// The process-wide list.
RevokedTokens& revokedTokens();

}  // namespace tavu
