/*
 * Admission and release of connections, counted per address and in total under one mutex. admit()
 * hands out a Slot whose destructor calls release(), so a connection told to close stays in open_
 * until its own Slot is destroyed; meanwhile its shed mark and the shedding counts keep it from
 * being counted as kept. Closers and the crowd callback are called after the mutexes are dropped,
 * because they may lead back into this code.
 */
#include "http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace tavu::http {

size_t connectionsForDescriptors(size_t descriptorLimit) {
  // Keeps the subtraction below from wrapping and leaves room for at least one connection. A limit
  // of 1024 gives (1024 - 64) / 2 = 480.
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
  // The largest size_t stands for "no limit"; connectionsForDescriptors() then cuts it to
  // kMaxConnections.
  if (r.rlim_cur == RLIM_INFINITY) return static_cast<size_t>(-1);
  return static_cast<size_t>(r.rlim_cur);
}

void ConnectionLimits::Activity::setCloser(std::function<void()> closer) {
  std::function<void()> now;
  {
    std::lock_guard lock(mutex_);
    closer_ = std::move(closer);
    // Takes up a close() that came while no closer was set. Clearing wanted_ makes that request
    // fire once, not again for the next closer.
    if (wanted_ && closer_) {
      wanted_ = false;
      now = closer_;
    }
  }
  if (now) now();
}

void ConnectionLimits::Activity::close() {
  std::function<void()> f;
  {
    std::lock_guard lock(mutex_);
    if (!closer_) {
      wanted_ = true;
      return;
    }
    // The copy lets the call run without the mutex and stays whole if setCloser() replaces closer_
    // meanwhile.
    f = closer_;
  }
  f();
}

ConnectionLimits::Slot::~Slot() {
  // A moved-from or refused slot has no owner, so each place is given back once.
  if (owner_) owner_->release(address_, activity_);
}

ConnectionLimits::Slot ConnectionLimits::admit(const std::string& address) {
  std::shared_ptr<Activity> victim;
  Slot slot;
  {
    std::lock_guard lock(mutex_);
    auto mineAt = perAddressOpen_.try_emplace(address).first;
    Holder& mine = mineAt->second;
    // try_emplace may just have made the entry, so a refusal removes it again if it holds nothing.
    auto refuse = [&] {
      if (mine.open.empty()) perAddressOpen_.erase(mineAt);
      return Slot();
    };
    if (mine.open.size() >= perAddress_) return refuse();
    // Connections being shed no longer count, so open_ may exceed total_, by at most kMaxShedding.
    if (open_ - shedding_ >= total_) {
      if (shedding_ >= kMaxShedding) return refuse();
      Holder* biggest = nullptr;
      for (auto& [addr, h] : perAddressOpen_)
        if (!biggest || h.kept() > biggest->kept()) biggest = &h;
      // A newcomer whose address would then hold as many as the biggest takes nothing.
      if (!biggest || biggest == &mine || biggest->kept() <= mine.kept() + 1) return refuse();
      // Skips those already shed, then picks the smallest lastMoved(). If the biggest keeps 5 and
      // the newcomer's address 3, both end at 4; with 4 for the newcomer it was refused above.
      for (auto& a : biggest->open)
        if (!a->shed && (!victim || a->lastMoved() < victim->lastMoved())) victim = a;
      if (!victim) return refuse();
      victim->shed = true;
      ++biggest->shedding;
      ++shedding_;
      ++shedTotal_;
    }
    auto activity = std::make_shared<Activity>();
    mine.open.push_back(activity);
    ++open_;
    peak_ = std::max(peak_, open_);
    slot = Slot(this, address, std::move(activity));
  }
  // Called unlocked, since ending the connection can destroy its Slot, and release() takes mutex_.
  if (victim) victim->close();
  return slot;
}

void ConnectionLimits::release(const std::string& address,
                               const std::shared_ptr<Activity>& activity) {
  bool crowdGone = false;
  {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = perAddressOpen_.find(address);
    if (it != perAddressOpen_.end()) {
      Holder& h = it->second;
      auto at = std::find(h.open.begin(), h.open.end(), activity);
      if (at != h.open.end()) {
        *at = std::move(h.open.back());
        h.open.pop_back();
      }
      if (activity->shed) {
        --h.shedding;
        --shedding_;
      }
      if (h.open.empty()) perAddressOpen_.erase(it);
    }
    // A peak of 100 fires at 25 open. Lowering peak_ to that count means the next call needs a new
    // climb to kCrowdConnections.
    if (peak_ >= kCrowdConnections && open_ <= peak_ / 4) {
      peak_ = open_;
      crowdGone = true;
    }
  }
  if (crowdGone && crowdGone_) crowdGone_();
}

size_t ConnectionLimits::shedCount() const {
  std::lock_guard lock(mutex_);
  return shedTotal_;
}

size_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t ConnectionLimits::openFrom(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = perAddressOpen_.find(address);
  return it == perAddressOpen_.end() ? 0 : it->second.open.size();
}

}  // namespace tavu::http
