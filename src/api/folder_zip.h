#pragma once
// Folder download as a zip archive. A producer thread writes the archive into a temporary
// file while the request streams the part already written. The producer only ever appends
// (sizes follow each file's data instead of being patched into its header), so every byte
// below `written` is final the moment it is counted.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavu {

// What the producer and the streaming request share.
struct ZipProgress {
  std::mutex mutex;
  std::condition_variable changed;  // on creation, after every write, at the end
  bool created = false;             // creation was tried; createError says how it went
  std::string createError;
  uint64_t written = 0;  // bytes in the file
  bool done = false;     // the producer has closed its file; nothing more comes
  std::string failure;   // non-empty: the archive is incomplete, and why
  std::atomic<bool> cancel{false};
};

// Writes the archive of the directory `srcDir` into the new file `zipPath`. The empty text
// when the archive is complete; otherwise the reason, and the file then lacks its central
// directory, so that no reader takes it for a whole archive.
std::string createZipImpl(const std::string& srcDir, const std::string& zipPath,
                          ZipProgress& progress);

// createZipImpl, then the completion signal: the body of the producer thread.
void createZip(const std::string& srcDir, const std::string& zipPath,
               const std::shared_ptr<ZipProgress>& progress);

}  // namespace tavu
