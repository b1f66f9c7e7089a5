#pragma once
// The hand-off of a temporary archive between its producer (a pool thread that writes the
// file) and the request that streams it (a coroutine that reads the file). They share the
// count of bytes written, the end, and the count of bytes the client has taken. The request
// sleeps until the producer has written more, woken by a signal rather than by polling;
// the producer sleeps while it is too far ahead of the client, so a client that stops
// reading stops the archive from growing.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tavu {

class ArchiveHandoff {
 public:
  // The producer waits while it has written more than `aheadLimit` bytes beyond what the
  // client has taken.
  explicit ArchiveHandoff(uint64_t aheadLimit);
  ~ArchiveHandoff();
  ArchiveHandoff(const ArchiveHandoff&) = delete;
  ArchiveHandoff& operator=(const ArchiveHandoff&) = delete;

  struct Progress {
    bool created = false;     // creating the file was tried; createError says how it went
    std::string createError;  // non-empty: there is no file
    uint64_t written = 0;     // bytes in the file, all of them final
    bool done = false;        // the producer has closed its file; nothing more comes
    std::string failure;      // non-empty: the archive cannot be completed, and why
  };

  // The producer's side, called from its thread.
  void created(std::string error);
  void wrote(uint64_t written);
  // Blocks while the producer is more than the limit ahead; false once cancelled.
  bool waitForRoom();
  void finish(std::string failure);
  bool cancelled() const;

  // The request's side, on its coroutine. Waits until the file was created (or could not
  // be), then returns the progress.
  boost::asio::awaitable<Progress> waitCreated();
  // Waits until more than `sent` bytes are written, or the producer has finished.
  boost::asio::awaitable<Progress> waitBeyond(uint64_t sent);
  // The client has taken `sent` bytes: the producer may go that much further.
  void taken(uint64_t sent);
  // The request no longer wants the archive: the producer stops at its next step.
  void cancel();

  Progress progress() const;

 private:
  struct Shared;
  std::unique_ptr<Shared> s_;
};

}  // namespace tavu
