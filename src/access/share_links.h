#pragma once
// Share links: a named account hands one file or folder to anybody who has the link, for a
// limited time and optionally behind a password. The links live in memory and in the state
// folder (kept across restarts; an expired link is dropped from both). The file holds each
// link's token as it is: the account's list of its links shows their addresses again, and
// the file is the server's own (mode 0600 beside the session key, whose reader could sign
// sessions of any account anyway). Passwords are kept only as salted digests.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

struct ShareLink {
  std::string token;    // 128 random bits in base64url: the link's name in its address
  std::string creator;  // the named account that made it
  // The virtual path as the creator named it: judged again, as the creator's own request
  // would be, every time the link is used.
  std::string path;
  int64_t createdMs = 0;
  int64_t expiresMs = 0;  // the link works while the clock is before this
  std::string salt;       // of the password's digest; both empty without a password
  std::string passwordDigest;
  // Random bytes that the cookie of a visitor who gave the password carries, in base64url.
  std::string unlock;
  bool hasPassword() const { return !passwordDigest.empty(); }
};

class ShareLinks {
 public:
  // Reads the links from `path` (a missing file is no link; lines that are not links, and
  // links expired at `nowMs`, are dropped and leave the file with the next save) and writes
  // every later change there. Returns the failure reason when the file cannot be read.
  std::optional<std::string> load(const std::string& path, int64_t nowMs);
  // Forgets the file and every link (tests).
  void reset();

  // A new link; nullopt when the system gives no random bytes.
  std::optional<ShareLink> create(std::string creator, std::string path, std::string_view password,
                                  int64_t expiresMs, int64_t nowMs);
  // The link of `token` while it works.
  std::optional<ShareLink> find(std::string_view token, int64_t nowMs);
  // The links `creator` made that still work, oldest first.
  std::vector<ShareLink> ownedBy(std::string_view creator, int64_t nowMs);
  // Ends the link of `token` when `creator` made it, and returns it; nullopt when there is no
  // such link (another account's link is none either).
  std::optional<ShareLink> revoke(std::string_view token, std::string_view creator, int64_t nowMs);

  // Writes the links to the file when they changed since the last write (see state_file.h);
  // concurrent calls write one after the other, each with every change made before it began.
  // Returns the failure reason; nothing to do is no failure.
  std::optional<std::string> save(int64_t nowMs);

  // The file's name in the state folder.
  static constexpr const char* kFileName = "shares";

 private:
  void prune(int64_t nowMs);

  std::mutex mutex_;
  // By the digest of the token, so that looking a token up takes no time that depends on how
  // much of it matches a real one.
  std::map<std::string, ShareLink> links_;
  std::string path_;
  uint64_t changes_ = 0;
  uint64_t saved_ = 0;
  std::mutex saving_;
};

// The process-wide links.
ShareLinks& shareLinks();

// Whether `token` has the spelling of a link's token (22 base64url characters of 16 bytes).
bool isShareTokenText(std::string_view token);

// The clock of share links in milliseconds since the epoch.
int64_t shareClockMs();
// How long one second of a link's lifetime lasts, in milliseconds: 1000, or what the
// environment variable TAVU_TEST_SHARE_SECOND_MS says (1 to 1000), so that tests see links
// expire without waiting for whole seconds.
int64_t shareSecondMs();

// The longest and the default lifetime of a link, in seconds.
inline constexpr int64_t kShareMaxSeconds = 30 * 24 * 3600;
inline constexpr int64_t kShareDefaultSeconds = 7 * 24 * 3600;

}  // namespace tavu
