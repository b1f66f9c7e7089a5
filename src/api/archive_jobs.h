#pragma once
// How many folder archives are made at once, in all and per client address, and the
// threads that make them. An archive job holds a ticket from the moment its request is
// admitted until both its request and its producer have ended; a job that finds no ticket
// is refused instead of queued, so a burst of requests cannot pile up work or temporary
// files.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace tavu {

class ArchiveJobs {
 public:
  ArchiveJobs(size_t total, size_t perClient);
  ~ArchiveJobs();
  ArchiveJobs(const ArchiveJobs&) = delete;
  ArchiveJobs& operator=(const ArchiveJobs&) = delete;

  class Ticket;
  // A ticket for one job of `client`, or nullptr when either bound is reached. The job
  // holds it (shared by its request and its producer) until it has ended.
  std::shared_ptr<Ticket> admit(const std::string& client);

  size_t running() const;
  size_t total() const { return total_; }
  size_t perClient() const { return perClient_; }

  // As many threads as jobs may run, so an admitted producer starts at once.
  boost::asio::thread_pool& producers();

 private:
  void release(const std::string& client);

  const size_t total_;
  const size_t perClient_;
  mutable std::mutex mutex_;
  size_t running_ = 0;
  std::map<std::string, size_t> perAddress_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

class ArchiveJobs::Ticket {
 public:
  Ticket(ArchiveJobs& jobs, std::string client) : jobs_(jobs), client_(std::move(client)) {}
  ~Ticket() { jobs_.release(client_); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  ArchiveJobs& jobs_;
  std::string client_;
};

// The process-wide bounds: 8 archives at once, 3 of them for one client address.
ArchiveJobs& archiveJobs();

}  // namespace tavu
