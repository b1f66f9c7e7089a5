/*
 * Derives a connection limit from the descriptor limit and counts open connections, in total and
 * per address. A slot from admit gives its place back through release when destroyed, and one
 * mutex guards the counters.
 */
#include "http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace tavu::http {

size_t connectionsForDescriptors(size_t descriptorLimit) {
  if (descriptorLimit <= 2 * kReservedDescriptors) return 1;
  return std::min(kMaxConnections, (descriptorLimit - kReservedDescriptors) / 2);
}

size_t raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur != r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY) return static_cast<size_t>(-1);
  return static_cast<size_t>(r.rlim_cur);
}

ConnectionLimits::Slot::~Slot() {
  if (owner_) owner_->release(address_);
}

ConnectionLimits::Slot ConnectionLimits::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  // The total is tested first, so a refusal here adds no map entry for a new address.
  if (open_ >= total_) return {};
  size_t& mine = perAddressOpen_[address];
  if (mine >= perAddress_) return {};
  ++mine;
  ++open_;
  peak_ = std::max(peak_, open_);
  return Slot(this, address);
}

void ConnectionLimits::release(const std::string& address) {
  bool crowdGone = false;
  {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = perAddressOpen_.find(address);
    // Erasing at zero keeps the map from growing with every address ever seen.
    if (it != perAddressOpen_.end() && --it->second == 0) perAddressOpen_.erase(it);
    // If 1000 counts as a crowd, falling from that peak to 250 fires once and restarts the peak at
    // 250.
    if (peak_ >= kCrowdConnections && open_ <= peak_ / 4) {
      peak_ = open_;
      crowdGone = true;
    }
  }
  // Called after the lock is released, so the callback can use open() or admit(), which take the
  // same mutex.
  if (crowdGone && crowdGone_) crowdGone_();
}

size_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t ConnectionLimits::openFrom(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = perAddressOpen_.find(address);
  return it == perAddressOpen_.end() ? 0 : it->second;
}

}  // namespace tavu::http
