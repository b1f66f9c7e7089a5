#pragma once
// The resumable uploads in progress: who started each, where its data grows and under which
// name it ends. The records live in memory and, one small file each, in the server's state
// folder, so that an upload goes on after a restart; how much data arrived is never recorded:
// it is the size of the temporary file, which the data itself makes true. Uploads left
// untouched for the expiry time go, with their data.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavu::tus {

struct UploadRecord {
  std::string id;       // 32 lower-case hex digits: 128 random bits
  std::string account;  // "" for the guest
  std::string address;  // the guest's address (uploads of the guest are bound to it)
  std::string folder;   // the target folder's virtual path, as the client gave it
  std::string dirPath;  // the folder's link-free real path when the upload began
  std::string name;     // the final name in the folder
  std::string temp;     // the temporary name the data grows under, in the folder
  uint64_t length = 0;
  bool overwrite = false;  // the final name may replace what has it
  int64_t touched = 0;     // the last request's second (Unix time)
};

// Who asks: the account and, for the guest, the address it asks from.
struct Owner {
  std::string account;
  std::string address;
};

class UploadStore {
 public:
  struct Limits {
    size_t perOwner = 100;
    size_t all = 1000;
    int64_t expirySeconds = 24 * 60 * 60;
  };

  // Keeps the records in the folder `dir` (made with the first record): reads those there, and
  // removes the ones expired at `now` with their data, and files that are no record. The failure
  // reason when the folder cannot be made or read.
  std::optional<std::string> open(const std::string& dir, int64_t now);
  // Forgets every record and the folder (tests).
  void reset();
  void setLimits(const Limits& limits);
  Limits limits() const;

  enum class Added { Added, OwnerFull, AllFull, Failed };
  // Stores `record` (its id is made here) once its file is written through.
  Added add(UploadRecord& record, int64_t now);

  // The record as `who` may see it: nullopt when it is unknown, expired or someone else's.
  std::optional<UploadRecord> find(std::string_view id, const Owner& who, int64_t now) const;

  enum class Claim { Claimed, Busy, Gone };
  // Reserves the record for one request of `who` (the data is written by one at a time);
  // `out` gets the record. Gone for what find() would not show.
  Claim claim(std::string_view id, const Owner& who, int64_t now, UploadRecord* out);
  // Ends a claim; `now` becomes the record's last touch (written to its file) unless 0.
  void release(std::string_view id, int64_t now);
  // Forgets the record (its data is the caller's to remove).
  void remove(std::string_view id);

  // Removes the records untouched for longer than the expiry, and their data; records under
  // a claim stay. Returns how many went.
  size_t sweep(int64_t now);

  // The second after which the record expires.
  int64_t expiresAt(const UploadRecord& record) const;

 private:
  bool writeRecord(const UploadRecord& record, bool durable) const;
  void dropFile(std::string_view id) const;
  bool visible(const UploadRecord& record, const Owner& who, int64_t now) const;

  mutable std::mutex mutex_;
  std::map<std::string, UploadRecord, std::less<>> records_;
  std::set<std::string, std::less<>> claimed_;
  std::string dir_;
  Limits limits_;
};

// Removes an upload's temporary file from the folder it was made in; the folder is opened
// refusing links, and only a name of ours is removed.
void removeUploadData(const UploadRecord& record);

// The process-wide store.
UploadStore& uploadStore();

// The limits, with the test overrides TAVU_TEST_TUS_EXPIRY (seconds) and TAVU_TEST_TUS_LIMITS
// ("<per owner>,<all>") when set.
UploadStore::Limits limitsFromEnvironment();

// Opens the store in `stateDir` and starts the background sweep of expired uploads.
std::optional<std::string> startUploadStore(const std::string& stateDir);

}  // namespace tavu::tus
