/*
 * Remembers ended tokens as a map from the SHA-256 digest of a signature to its expiry, and
 * carries that map to and from a text file. load fills the map from the file's lines, add and
 * contains hash the signature first and then touch the map under mutex_, and save turns the map
 * into text again. The counters changes_ and saved_ tell save whether there is anything to write.
 * Where both locks are needed, saving_ is taken before mutex_.
 */
#include "access/revoked_tokens.h"

#include "api/state_file.h"
#include "text/hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace tavu {

namespace {

constexpr size_t kDigestSize = 32;
// One line "<64 lower-case hex digits> <last valid second>"; nullopt for anything else.
std::optional<std::pair<std::string, int64_t>> parseEntry(std::string_view line) {
  // At least 66 characters: 64 of digest, the space and one digit.
  if (line.size() < kDigestSize * 2 + 2 || line[kDigestSize * 2] != ' ') return std::nullopt;
  std::optional<std::string> digest = tavu::text::unhex(line.substr(0, kDigestSize * 2));
  if (!digest) return std::nullopt;
  std::string_view number = line.substr(kDigestSize * 2 + 1);
  int64_t expiry = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), expiry);
  // The number must fill the rest of the line, so "17x" drops the entry.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return std::make_pair(std::move(*digest), expiry);
}

}  // namespace

std::string RevokedTokens::digestOf(std::string_view signature) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(signature.data(), signature.size(), d, &len, EVP_sha256(), nullptr) != 1 ||
      len != kDigestSize)
    return std::string(signature);  // cannot happen; the signature itself still tells tokens apart
  return std::string(reinterpret_cast<const char*>(d), len);
}

// The caller holds mutex_. An entry stays through its last valid second: at now = 100 an expiry of
// 100 is kept and 99 goes.
void RevokedTokens::prune(int64_t now) {
  std::erase_if(revoked_, [now](const auto& e) { return e.second < now; });
}

std::optional<std::string> RevokedTokens::load(const std::string& path, int64_t now) {
  StateFileText file = readStateFile(path);
  if (!file.failure.empty()) return file.failure;
  const std::string& data = file.text;
  std::lock_guard lock(mutex_);
  path_ = path;
  std::string_view rest = data;
  bool dropped = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A line without its end was not written whole.
    if (nl == std::string_view::npos) {
      dropped = true;
      break;
    }
    auto entry = parseEntry(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (entry && entry->second >= now)
      revoked_[std::move(entry->first)] = entry->second;
    else
      dropped = true;
  }
  sweepAt_ = std::max(kFirstSweep, revoked_.size() * 2);
  // What expired while the server was down leaves the file with the next save.
  saved_ = 0;
  // A count ahead of saved_ makes the next save write; 0 against 0 lets it return at once.
  changes_ = dropped ? 1 : 0;
  return std::nullopt;
}

void RevokedTokens::reset() {
  std::lock_guard lock(mutex_);
  revoked_.clear();
  path_.clear();
  sweepAt_ = kFirstSweep;
  changes_ = saved_ = 0;
}

void RevokedTokens::add(std::string_view signature, int64_t expiry, int64_t now) {
  std::string digest = digestOf(signature);
  std::lock_guard lock(mutex_);
  if (revoked_.size() >= sweepAt_) {
    prune(now);
    // The next sweep waits until the list has doubled, which spares most additions the full scan:
    // 3000 survivors give 6000, 400 give 1024.
    sweepAt_ = std::max(kFirstSweep, revoked_.size() * 2);
  }
  revoked_[std::move(digest)] = expiry;
  ++changes_;
}

bool RevokedTokens::contains(std::string_view signature) const {
  std::string digest = digestOf(signature);
  std::lock_guard lock(mutex_);
  return revoked_.contains(digest);
}

size_t RevokedTokens::size() const {
  std::lock_guard lock(mutex_);
  return revoked_.size();
}

std::optional<std::string> RevokedTokens::save(int64_t now) {
  std::lock_guard writer(saving_);
  std::string path;
  std::string text;
  uint64_t upTo = 0;
  {
    std::lock_guard lock(mutex_);
    if (path_.empty() || saved_ == changes_) return std::nullopt;
    prune(now);
    path = path_;
    // Additions made during the write push changes_ past upTo, so the next save writes again.
    upTo = changes_;
    // 22 covers the space, the line end and up to 20 characters of an int64_t.
    text.reserve(revoked_.size() * (kDigestSize * 2 + 22));
    for (const auto& [digest, expiry] : revoked_) {
      text += tavu::text::hexOf(digest);
      text += ' ';
      text += std::to_string(expiry);
      text += '\n';
    }
  }
  if (std::optional<std::string> failure = writeStateFile(path, text)) return failure;
  std::lock_guard lock(mutex_);
  saved_ = std::max(saved_, upTo);
  return std::nullopt;
}

RevokedTokens& revokedTokens() {
  static RevokedTokens revoked;
  return revoked;
}

}  // namespace tavu
