/*
 * Creates share links with random tokens, looks them up, lists and revokes them, and keeps them in
 * a text file. The links sit in a map under a digest of their token, so create, load, find and
 * revoke all go through keyOf to reach the same entry. Random bytes and digests are made before
 * mutex_ is taken. Additions, removals and expiries raise changes_, and save compares it with
 * saved_ to decide whether to write. save takes saving_ first and mutex_ second, and holds only
 * saving_ while the file is written.
 */
#include "access/share_links.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "access/password_check.h"
#include "api/state_file.h"
#include "text/base64.h"

namespace tavu {

namespace {

constexpr size_t kTokenBytes = 16;
constexpr size_t kSaltBytes = 16;
constexpr size_t kUnlockBytes = 16;
// No clash with real data: "-" belongs to the base64url alphabet, but one character carries 6
// bits, too few for a byte, so an encoded value has at least two.
constexpr std::string_view kNone = "-";

// From the kernel: the threads that serve keep no generator state of their own.
std::optional<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    // getrandom may deliver fewer bytes than asked for, hence the loop; an error gives nullopt and
    // never a partly filled string.
    ssize_t got = ::getrandom(out.data() + have, n - have, 0);
    if (got <= 0) return std::nullopt;
    have += static_cast<size_t>(got);
  }
  return out;
}

// The salt is empty so that a token gives the same key each time; with a random one the map could
// not be searched.
std::string keyOf(std::string_view token) { return saltedDigest({}, token); }

// A field of a line: base64url, or "-" for an empty value.
std::string field(std::string_view bytes) {
  return bytes.empty() ? std::string(kNone) : text::base64url(bytes);
}
std::optional<std::string> unfield(std::string_view text) {
  if (text == kNone) return std::string();
  return text::unbase64url(text);
}

std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // <= rather than <, so that a trailing space yields a last empty word: "a b " gives "a", "b" and
  // "". Stray spaces thus raise the count, and parseLine refuses the line.
  while (start <= line.size()) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) sp = line.size();
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

// "<token> <creator> <path> <created> <expires> <salt> <digest> <unlock>", the texts in base64url.
std::string lineOf(const ShareLink& s) {
  std::string out = s.token;
  for (std::string_view v : {std::string_view(s.creator), std::string_view(s.path)}) {
    out += ' ';
    out += field(v);
  }
  out += ' ';
  out += std::to_string(s.createdMs);
  out += ' ';
  out += std::to_string(s.expiresMs);
  // unlock is base64url text already and is encoded once more here; parseLine decodes it once and
  // gets the same text back.
  for (std::string_view v :
       {std::string_view(s.salt), std::string_view(s.passwordDigest), std::string_view(s.unlock)}) {
    out += ' ';
    out += field(v);
  }
  out += '\n';
  return out;
}

std::optional<ShareLink> parseLine(std::string_view line) {
  std::vector<std::string_view> w = words(line);
  if (w.size() != 8 || !isShareTokenText(w[0])) return std::nullopt;
  ShareLink s;
  s.token = std::string(w[0]);
  auto creator = unfield(w[1]), path = unfield(w[2]);
  auto created = number(w[3]), expires = number(w[4]);
  auto salt = unfield(w[5]), digest = unfield(w[6]), unlock = unfield(w[7]);
  // Path, salt and digest may be empty ("-"), as the last two are for a link without a password;
  // creator and unlock may not.
  if (!creator || creator->empty() || !path || !created || !expires || !salt || !digest ||
      !unlock || unlock->empty())
    return std::nullopt;
  s.creator = std::move(*creator);
  s.path = std::move(*path);
  s.createdMs = *created;
  s.expiresMs = *expires;
  s.salt = std::move(*salt);
  s.passwordDigest = std::move(*digest);
  s.unlock = std::move(*unlock);
  return s;
}

}  // namespace

bool isShareTokenText(std::string_view token) {
  // 16 bytes are 128 bits, which take 22 characters of 6 bits without padding; a change of
  // kTokenBytes must change this number too.
  if (token.size() != 22) return false;
  std::optional<std::string> bytes = text::unbase64url(token);
  return bytes && bytes->size() == kTokenBytes;
}

int64_t shareClockMs() {
  using namespace std::chrono;
  // The wall clock, since expiry times are kept in the file and must still mean the same after a
  // restart.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t shareSecondMs() {
  static const int64_t ms = [] {
    const char* text = std::getenv("TAVU_TEST_SHARE_SECOND_MS");
    std::optional<int64_t> v = text ? number(text) : std::nullopt;
    // Read once, at the first call. "50" gives 50, while "0", "5000" or text that is no number
    // gives 1000.
    return v && *v >= 1 && *v <= 1000 ? *v : int64_t(1000);
  }();
  return ms;
}

// The caller holds mutex_. A link is over at its very expiry millisecond: 5000 goes at nowMs =
// 5000 and stays at 4999. Removals count as one change, however many there are, so the file is
// rewritten without them.
void ShareLinks::prune(int64_t nowMs) {
  size_t before = links_.size();
  std::erase_if(links_, [nowMs](const auto& e) { return e.second.expiresMs <= nowMs; });
  if (links_.size() != before) ++changes_;
}

std::optional<std::string> ShareLinks::load(const std::string& path, int64_t nowMs) {
  StateFileText file = readStateFile(path);
  if (!file.failure.empty()) return file.failure;
  std::lock_guard lock(mutex_);
  path_ = path;
  links_.clear();
  std::string_view rest = file.text;
  bool dropped = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A line without its end was not written whole.
    if (nl == std::string_view::npos) {
      dropped = true;
      break;
    }
    std::optional<ShareLink> link = parseLine(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (link && link->expiresMs > nowMs) {
      // The key is taken before the link is moved into the map, as the move may empty its token.
      // Of two lines with one token the later wins.
      std::string key = keyOf(link->token);
      links_[std::move(key)] = std::move(*link);
    } else {
      dropped = true;
    }
  }
  saved_ = 0;
  changes_ = dropped ? 1 : 0;
  return std::nullopt;
}

void ShareLinks::reset() {
  std::lock_guard lock(mutex_);
  links_.clear();
  path_.clear();
  changes_ = saved_ = 0;
}

std::optional<ShareLink> ShareLinks::create(std::string creator, std::string path,
                                            std::string_view password, int64_t expiresMs,
                                            int64_t nowMs) {
  std::optional<std::string> token = randomBytes(kTokenBytes);
  std::optional<std::string> unlock = randomBytes(kUnlockBytes);
  if (!token || !unlock) return std::nullopt;
  ShareLink s;
  s.token = text::base64url(*token);
  s.creator = std::move(creator);
  s.path = std::move(path);
  s.createdMs = nowMs;
  s.expiresMs = expiresMs;
  s.unlock = text::base64url(*unlock);
  if (!password.empty()) {
    std::optional<std::string> salt = randomBytes(kSaltBytes);
    if (!salt) return std::nullopt;
    s.salt = std::move(*salt);
    s.passwordDigest = saltedDigest(s.salt, password);
    // Stored with an empty digest, the link would look like one made without a password.
    if (s.passwordDigest.empty()) return std::nullopt;
  }
  std::string key = keyOf(s.token);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  prune(nowMs);
  // Reached only when every random value and digest was made, so a failure leaves the map as it
  // was. The map gets a copy because the caller receives the link as well.
  links_[std::move(key)] = s;
  ++changes_;
  return s;
}

std::optional<ShareLink> ShareLinks::find(std::string_view token, int64_t nowMs) {
  if (!isShareTokenText(token)) return std::nullopt;
  std::string key = keyOf(token);
  std::lock_guard lock(mutex_);
  auto it = links_.find(key);
  if (it == links_.end()) return std::nullopt;
  if (it->second.expiresMs <= nowMs) {
    // Gone from the file with the next save.
    links_.erase(it);
    ++changes_;
    return std::nullopt;
  }
  return it->second;
}

std::vector<ShareLink> ShareLinks::ownedBy(std::string_view creator, int64_t nowMs) {
  std::vector<ShareLink> out;
  {
    std::lock_guard lock(mutex_);
    prune(nowMs);
    for (const auto& [key, link] : links_)
      if (link.creator == creator) out.push_back(link);
  }
  std::sort(out.begin(), out.end(), [](const ShareLink& a, const ShareLink& b) {
    // The token settles links made in the same millisecond, so the order does not depend on the
    // map's.
    return a.createdMs != b.createdMs ? a.createdMs < b.createdMs : a.token < b.token;
  });
  return out;
}

std::optional<ShareLink> ShareLinks::revoke(std::string_view token, std::string_view creator,
                                            int64_t nowMs) {
  if (!isShareTokenText(token)) return std::nullopt;
  std::string key = keyOf(token);
  std::lock_guard lock(mutex_);
  prune(nowMs);
  auto it = links_.find(key);
  // An unknown token, an expired link and another creator's link all give the same nullopt.
  if (it == links_.end() || it->second.creator != creator) return std::nullopt;
  ShareLink gone = std::move(it->second);
  links_.erase(it);
  ++changes_;
  return gone;
}

std::optional<std::string> ShareLinks::save(int64_t nowMs) {
  std::lock_guard writer(saving_);
  std::string path;
  std::string text;
  uint64_t upTo = 0;
  {
    std::lock_guard lock(mutex_);
    // Before the comparison, so that links which merely expired also cause a write.
    prune(nowMs);
    if (path_.empty() || saved_ == changes_) return std::nullopt;
    path = path_;
    // With changes_ at 7 here and a link added during the write, saved_ becomes 7 against 8 and
    // the next save writes again. A failed write leaves saved_ as it was, so it is tried again
    // too.
    upTo = changes_;
    for (const auto& [key, link] : links_) text += lineOf(link);
  }
  if (std::optional<std::string> failure = writeStateFile(path, text)) return failure;
  std::lock_guard lock(mutex_);
  saved_ = std::max(saved_, upTo);
  return std::nullopt;
}

ShareLinks& shareLinks() {
  static ShareLinks links;
  return links;
}

}  // namespace tavu
