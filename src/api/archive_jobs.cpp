/*
 * Counts the running archive jobs under one mutex and refuses a job over either bound. admit
 * raises both counts and hands out a shared ticket; when its last holder drops it, the destructor
 * calls release, which lowers them again.
 */
#include "api/archive_jobs.h"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>

namespace tavu {

namespace {
constexpr size_t kMaxArchiveJobs = 8;
constexpr size_t kMaxArchiveJobsPerClient = 3;
}  // namespace

ArchiveJobs::ArchiveJobs(size_t total, size_t perClient)
    : total_(std::max<size_t>(total, 1)), perClient_(std::max<size_t>(perClient, 1)) {}

ArchiveJobs::~ArchiveJobs() {
  // Waits while the mutex and counts still exist, since a finishing producer may drop a ticket
  // that calls release.
  if (pool_) pool_->join();
}

std::shared_ptr<ArchiveJobs::Ticket> ArchiveJobs::admit(const std::string& client) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= total_) return nullptr;
    // A new entry starts at 0 and perClient_ is at least 1, so a refusal below never leaves an
    // unused entry behind.
    size_t& mine = perAddress_[client];
    if (mine >= perClient_) return nullptr;
    ++mine;
    ++running_;
  }
  return std::make_shared<Ticket>(*this, client);
}

void ArchiveJobs::release(const std::string& client) {
  std::lock_guard lock(mutex_);
  --running_;
  auto it = perAddress_.find(client);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

size_t ArchiveJobs::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

boost::asio::thread_pool& ArchiveJobs::producers() {
  std::lock_guard lock(mutex_);
  if (!pool_) pool_ = std::make_unique<boost::asio::thread_pool>(total_);
  return *pool_;
}

ArchiveJobs& archiveJobs() {
  // Never destroyed: a producer still running while the process exits holds a ticket.
  static ArchiveJobs* jobs = new ArchiveJobs(kMaxArchiveJobs, kMaxArchiveJobsPerClient);
  return *jobs;
}

}  // namespace tavu
