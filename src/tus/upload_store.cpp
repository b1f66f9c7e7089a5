/*
 * Keeps the records of uploads in progress in memory, each mirrored by a small text file named
 * after its id, so that they survive a restart. open() loads the files; add() creates a record,
 * claim() reserves it for one request and release() gives it back with a fresh time stamp.
 * remove() ends an upload, and a background thread calls sweep() to drop those left untouched too
 * long. One mutex guards the records, the claims, the limits and the folder path. The uploaded
 * data lies elsewhere, in the target folder, and is deleted separately by removeUploadData().
 */
#include "tus/upload_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "fs/no_links.h"
#include "fs/own_names.h"
#include "fs/unique_fd.h"
#include "log/logger.h"
#include "text/hex.h"

namespace tavu::tus {

namespace {

using text::hexOf;
using text::unhex;

constexpr size_t kIdDigits = 32;
constexpr std::string_view kFormat = "tus-upload 1";

// Lowercase only, as an id has to equal its file name exactly; with no dot or slash allowed, an id
// cannot lead out of the folder.
bool isId(std::string_view name) {
  if (name.size() != kIdDigits) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 16 random bytes give the 32 digits. Empty when the random source fails, which add() counts as a
// spent attempt.
std::string newId() {
  unsigned char bytes[kIdDigits / 2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return hexOf(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The whole text must be the number: "12x" and "" both fail. After a failure `out` may still hold
// the digits read so far, so callers must not use it.
template <class N>
bool numberOf(std::string_view text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Every text is written as hex digits: names may hold any byte but "/" and NUL, line breaks
// included.
std::string recordText(const UploadRecord& r) {
  std::string t(kFormat);
  t += "\nid " + r.id;
  t += "\naccount " + hexOf(r.account);
  t += "\naddress " + hexOf(r.address);
  t += "\nfolder " + hexOf(r.folder);
  t += "\ndir " + hexOf(r.dirPath);
  t += "\nname " + hexOf(r.name);
  t += "\ntemp " + hexOf(r.temp);
  t += "\nlength " + std::to_string(r.length);
  t += "\noverwrite " + std::string(r.overwrite ? "1" : "0");
  t += "\ntouched " + std::to_string(r.touched);
  // The closing line proves the record complete: parseRecord() refuses a text that was cut off
  // before it.
  t += "\nend\n";
  return t;
}

// Reads back what recordText() writes; an unknown key or a malformed value refuses the whole
// record.
std::optional<UploadRecord> parseRecord(std::string_view text) {
  UploadRecord r;
  if (!text.starts_with(kFormat) || !text.ends_with("\nend\n")) return std::nullopt;
  text.remove_prefix(kFormat.size());
  text.remove_suffix(5);
  int seen = 0;
  while (!text.empty()) {
    if (text.front() != '\n') return std::nullopt;
    text.remove_prefix(1);
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line break stays in front of the rest, where the next round checks and removes it; after
    // the last line nothing is left and the loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    std::string* textField = key == "account"   ? &r.account
                             : key == "address" ? &r.address
                             : key == "folder"  ? &r.folder
                             : key == "dir"     ? &r.dirPath
                             : key == "name"    ? &r.name
                             : key == "temp"    ? &r.temp
                                                : nullptr;
    if (textField) {
      std::optional<std::string> v = unhex(value);
      if (!v) return std::nullopt;
      *textField = std::move(*v);
    } else if (key == "id") {
      if (!isId(value)) return std::nullopt;
      r.id = std::string(value);
    } else if (key == "length") {
      if (!numberOf(value, r.length)) return std::nullopt;
    } else if (key == "overwrite") {
      if (value != "0" && value != "1") return std::nullopt;
      r.overwrite = value == "1";
    } else if (key == "touched") {
      if (!numberOf(value, r.touched)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    ++seen;
  }
  // Ten is the number of lines recordText() writes between the format line and the end. The
  // temporary name and folder are checked because removeUploadData() later deletes the file they
  // name.
  if (seen != 10 || r.id.empty() || !isOwnTemporaryName(r.temp) ||
      r.temp.find('/') != std::string::npos || r.dirPath.empty() || r.dirPath[0] != '/')
    return std::nullopt;
  return r;
}

// Appends to `out`, which may hold part of the file when the result is false.
bool readWhole(int dirFd, const char* name, std::string& out) {
  fs::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) return false;  // no record is that long
  }
}

bool writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, as repeating it could loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The address counts only for guests: an account owns its uploads from whatever address it
// connects.
bool sameOwner(const UploadRecord& r, const Owner& who) {
  return r.account == who.account && (!r.account.empty() || r.address == who.address);
}

}  // namespace

// Best effort: a folder that cannot be opened or a file already gone is passed over silently.
void removeUploadData(const UploadRecord& record) {
  if (!isOwnTemporaryName(record.temp)) return;
  fs::UniqueFd dir = fs::openNoLinks(record.dirPath, O_PATH | O_DIRECTORY);
  if (!dir) return;
  ::unlinkat(dir.get(), record.temp.c_str(), 0);
}

// Returns the failure text, or nothing on success. Whatever was held in memory before is replaced.
std::optional<std::string> UploadStore::open(const std::string& dir, int64_t now) {
  // The folder is made with the first record: a server that never takes an upload leaves
  // nothing new in the state folder.
  fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d && errno == ENOENT) {
    std::lock_guard lock(mutex_);
    dir_ = dir;
    records_.clear();
    claimed_.clear();
    return std::nullopt;
  }
  if (!d) return "open " + dir + ": " + std::strerror(errno);
  // The listing gets a duplicate descriptor, because closedir() closes the one it was given while
  // `d` is still needed to read and unlink the files.
  DIR* listing = ::fdopendir(::fcntl(d.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return "read " + dir + ": " + std::strerror(errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);

  std::vector<UploadRecord> expired;
  std::lock_guard lock(mutex_);
  dir_ = dir;
  records_.clear();
  claimed_.clear();
  for (const std::string& n : names) {
    std::string text;
    std::optional<UploadRecord> r;
    // A leftover ".new" file of writeRecord() fails isId() by its length and is deleted below.
    if (isId(n) && readWhole(d.get(), n.c_str(), text)) r = parseRecord(text);
    // A record written half-way before a crash, or anything else: no upload of ours.
    if (!r || r->id != n) {
      ::unlinkat(d.get(), n.c_str(), 0);
      continue;
    }
    // An upload exactly as old as the expiry is still kept, the same bound as in visible() and
    // sweep().
    if (now - r->touched > limits_.expirySeconds) {
      ::unlinkat(d.get(), n.c_str(), 0);
      expired.push_back(std::move(*r));
      continue;
    }
    records_.emplace(r->id, std::move(*r));
  }
  for (const UploadRecord& r : expired) removeUploadData(r);
  return std::nullopt;
}

// With the folder path empty, writeRecord() and dropFile() do nothing, so the store then works in
// memory only. Files already written stay.
void UploadStore::reset() {
  std::lock_guard lock(mutex_);
  records_.clear();
  claimed_.clear();
  dir_.clear();
}

void UploadStore::setLimits(const Limits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

UploadStore::Limits UploadStore::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

// Writes a ".new" file and renames it over the old record, so a reader finds either the old text
// or the new. The caller holds the mutex, which keeps two writes from sharing the temporary name.
bool UploadStore::writeRecord(const UploadRecord& record, bool durable) const {
  if (dir_.empty()) return true;
  const std::string path = dir_ + "/" + record.id;
  const std::string temp = path + ".new";
  auto create = [&temp] {
    return fs::UniqueFd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  fs::UniqueFd fd = create();
  if (!fd && errno == ENOENT && ::mkdir(dir_.c_str(), 0700) == 0) fd = create();
  if (!fd) return false;
  bool ok = writeAllTo(fd.get(), recordText(record)) && (!durable || ::fsync(fd.get()) == 0);
  // close() stands first so that it runs even after a failed write; release() keeps the descriptor
  // from being closed twice.
  ok = ::close(fd.release()) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

void UploadStore::dropFile(std::string_view id) const {
  if (dir_.empty()) return;
  ::unlink((dir_ + "/" + std::string(id)).c_str());
}

// Fills in the caller's id and time stamp as well. The limits are checked and the record inserted
// under one lock, so parallel creations cannot exceed them together.
UploadStore::Added UploadStore::add(UploadRecord& record, int64_t now) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= limits_.all) return Added::AllFull;
  size_t mine = 0;
  const Owner who{record.account, record.address};
  for (const auto& [id, r] : records_)
    if (sameOwner(r, who)) ++mine;
  if (mine >= limits_.perOwner) return Added::OwnerFull;
  record.touched = now;
  // A failed random source or an id already in use costs one of four attempts.
  for (int attempt = 0; attempt < 4 && record.id.empty(); ++attempt) {
    std::string id = newId();
    if (!id.empty() && !records_.contains(id)) record.id = std::move(id);
  }
  if (record.id.empty()) return Added::Failed;
  // The record is on disk before its id is given out: a crash after the answer keeps it.
  if (!writeRecord(record, true)) {
    log::error("tus: cannot write the record of upload " + record.id + " in " + dir_ + ": " +
               std::strerror(errno));
    return Added::Failed;
  }
  records_.emplace(record.id, record);
  return Added::Added;
}

// A claimed upload stays visible past its expiry, so a long transfer does not lose its record
// midway. The caller holds the mutex.
bool UploadStore::visible(const UploadRecord& r, const Owner& who, int64_t now) const {
  return sameOwner(r, who) && (claimed_.contains(r.id) || now - r.touched <= limits_.expirySeconds);
}

// Hands out a copy, which stays valid after the lock is gone but does not follow later changes.
std::optional<UploadRecord> UploadStore::find(std::string_view id, const Owner& who,
                                              int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end() || !visible(it->second, who, now)) return std::nullopt;
  return it->second;
}

UploadStore::Claim UploadStore::claim(std::string_view id, const Owner& who, int64_t now,
                                      UploadRecord* out) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  // Ownership is checked before the claim, so a stranger gets Gone even while the upload is busy.
  if (it == records_.end() || !visible(it->second, who, now)) return Claim::Gone;
  if (claimed_.contains(id)) return Claim::Busy;
  claimed_.emplace(id);
  if (out) *out = it->second;
  return Claim::Claimed;
}

// A `now` of 0 gives up the claim without renewing the upload.
void UploadStore::release(std::string_view id, int64_t now) {
  std::lock_guard lock(mutex_);
  if (auto c = claimed_.find(id); c != claimed_.end()) claimed_.erase(c);
  auto it = records_.find(id);
  // A record removed during the request must not be written again, or its file would return.
  if (it == records_.end() || now == 0) return;
  it->second.touched = now;
  // How far the data came is in the data itself; the touch only keeps the upload from
  // expiring, so it need not reach the disk before the answer.
  if (!writeRecord(it->second, false))
    log::warn("tus: cannot write the record of upload " + it->second.id + " in " + dir_ + ": " +
              std::strerror(errno));
}

// Ends the record and its claim, not the data, which the caller has to place or delete. `id` must
// not point into the stored record, since it is used after the erase.
void UploadStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  records_.erase(it);
  if (auto c = claimed_.find(id); c != claimed_.end()) claimed_.erase(c);
  dropFile(id);
}

// Expired records leave the map under the lock, so no request can claim them any more; their data
// is deleted after it, so that slow disk work does not hold up other requests.
size_t UploadStore::sweep(int64_t now) {
  std::vector<UploadRecord> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = records_.begin(); it != records_.end();) {
      if (!claimed_.contains(it->first) && now - it->second.touched > limits_.expirySeconds) {
        dropFile(it->first);
        expired.push_back(std::move(it->second));
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const UploadRecord& r : expired) {
    removeUploadData(r);
    log::info("tus: upload " + r.id + " expired and was removed");
  }
  return expired.size();
}

// Computed from the record passed in, not the stored one, so a caller can ask with a newer time
// stamp.
int64_t UploadStore::expiresAt(const UploadRecord& record) const {
  std::lock_guard lock(mutex_);
  return record.touched + limits_.expirySeconds;
}

UploadStore& uploadStore() {
  static UploadStore store;
  return store;
}

UploadStore::Limits limitsFromEnvironment() {
  UploadStore::Limits limits;
  if (const char* text = std::getenv("TAVU_TEST_TUS_EXPIRY"); text && *text) {
    int64_t seconds = 0;
    if (numberOf(std::string_view(text), seconds) && seconds > 0) limits.expirySeconds = seconds;
  }
  // "3,10" allows 3 uploads per owner and 10 in all; if either number is missing, malformed or
  // zero, both defaults stay.
  if (const char* text = std::getenv("TAVU_TEST_TUS_LIMITS"); text && *text) {
    std::string_view t(text);
    size_t comma = t.find(',');
    size_t perOwner = 0, all = 0;
    if (comma != std::string_view::npos && numberOf(t.substr(0, comma), perOwner) &&
        numberOf(t.substr(comma + 1), all) && perOwner > 0 && all > 0) {
      limits.perOwner = perOwner;
      limits.all = all;
    }
  }
  return limits;
}

std::optional<std::string> startUploadStore(const std::string& stateDir) {
  UploadStore& store = uploadStore();
  const UploadStore::Limits limits = limitsFromEnvironment();
  // Must come before open(), which already drops expired records by these limits.
  store.setLimits(limits);
  if (auto failure = store.open(stateDir + "/tus-uploads", int64_t(std::time(nullptr))))
    return failure;
  // A quarter of the expiry between sweeps, at most ten minutes: an upload goes at most a
  // quarter later than due, and a shortened expiry in a test is seen within a second.
  const auto period = std::chrono::milliseconds(
      std::min<int64_t>(limits.expirySeconds * 250, int64_t(10) * 60 * 1000));
  // An expiry of 2 seconds sweeps every 500 ms; from 2400 seconds up the ten minutes apply. The
  // thread never ends and each successful call starts another, so this is to be called once.
  std::thread([period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      uploadStore().sweep(int64_t(std::time(nullptr)));
    }
  }).detach();
  return std::nullopt;
}

}  // namespace tavu::tus
