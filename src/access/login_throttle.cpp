/*
 * Makes login attempts from an address that has recently failed go one at a time, with growing
 * pauses between them. A caller awaits enter() for a Turn, checks the credentials, then ends the
 * Turn with passed() or failed(); a Turn dropped without either is ended by its destructor. The
 * book only computes with the times it is given, while LoginThrottle supplies the clock, the mutex
 * around each book call and the timers that do the waiting.
 */
#include "access/login_throttle.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "log/logger.h"

namespace tavu {

namespace asio = boost::asio;
using Clock = ThrottleBook::Clock;

namespace {

// Another attempt holds the turn only while it compares a password.
constexpr auto kCheckingPoll = std::chrono::milliseconds(5);

}  // namespace

// Failures are stored in time order, so expired ones are all at the front. Once no more than
// kFreeFailures remain, a later burst can report startsGrowing again.
void ThrottleBook::forgetOld(Entry& e, Clock::time_point now) {
  while (!e.failures.empty() && now - e.failures.front() >= kWindow) e.failures.pop_front();
  if (e.failures.size() <= kFreeFailures) e.growing = false;
}

void ThrottleBook::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    forgetOld(it->second, now);
    bool idle = !it->second.checking && it->second.failures.empty() && it->second.freeAt <= now;
    it = idle ? entries_.erase(it) : std::next(it);
  }
  // Doubling the size left over keeps a large map from being swept on every attempt.
  sweepAt_ = std::max<size_t>(1024, entries_.size() * 2);
  lastSweep_ = now;
}

ThrottleBook::Admission ThrottleBook::tryEnter(const std::string& address, Clock::time_point now) {
  if (entries_.size() >= sweepAt_ || now - lastSweep_ >= kWindow) sweep(now);
  auto it = entries_.find(address);
  // No entry is made here, so addresses that never fail take no memory.
  if (it == entries_.end()) return {true, false, {}};
  Entry& e = it->second;
  if (e.checking) return {false, false, Clock::duration(kCheckingPoll)};
  if (e.freeAt > now) return {false, false, e.freeAt - now};
  e.checking = true;
  return {true, true, {}};
}

ThrottleBook::Failure ThrottleBook::fail(const std::string& address, bool exclusive,
                                         Clock::time_point now) {
  Entry& e = entries_[address];
  // An attempt admitted before the first failure holds no turn and must not release another's.
  if (exclusive) e.checking = false;
  forgetOld(e, now);
  e.failures.push_back(now);
  Clock::duration pause = kPause;
  if (e.failures.size() > kFreeFailures) {
    // The 11th failure in the window pauses 2 s, the 12th 4 s; the 15th would give 32 s and is cut
    // to 30.
    size_t doublings = std::min<size_t>(e.failures.size() - kFreeFailures, 5);
    pause = std::min<Clock::duration>(kPause * (1 << doublings), kMaxPause);
  }
  bool starts = pause > kPause && !e.growing;
  if (pause > kPause) e.growing = true;
  // Pauses add up: three side-by-side attempts failing at the same moment wait 1, 2 and 3 s.
  e.freeAt = std::max(e.freeAt, now) + pause;
  return {e.freeAt - now, starts};
}

// Remaining failures keep the entry alive, so a correct password does not reset the count.
void ThrottleBook::leave(const std::string& address, bool exclusive, Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (exclusive) it->second.checking = false;
  if (!it->second.checking && it->second.failures.empty() && it->second.freeAt <= now)
    entries_.erase(it);
}

LoginThrottle::Turn::~Turn() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->book_.leave(address_, exclusive_, Clock::now());
}

void LoginThrottle::Turn::passed() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->book_.leave(address_, exclusive_, Clock::now());
  }
  owner_ = nullptr;
}

asio::awaitable<void> LoginThrottle::Turn::failed() {
  if (!owner_) co_return;
  ThrottleBook::Failure f;
  {
    std::lock_guard lock(owner_->mutex_);
    f = owner_->book_.fail(address_, exclusive_, Clock::now());
  }
  // Cleared before the wait, so the destructor does not end the attempt a second time.
  owner_ = nullptr;
  if (f.startsGrowing) {
    log::warn("failed logins from " + address_ + ": more than " +
              std::to_string(ThrottleBook::kFreeFailures) +
              " in a minute, each one pauses the address longer, up to " +
              std::to_string(ThrottleBook::kMaxPause.count()) + " s");
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, f.wait);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<LoginThrottle::Turn> LoginThrottle::enter(std::string address) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // A fuzzing build tries thousands of wrong passwords a second from one address; pausing
  // them would only stall the fuzzer, so there every attempt goes ahead unthrottled.
  (void)address;
  co_return Turn();
#endif
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Several waiters may wake together and only one gets the turn, so each asks again after its
  // wait.
  for (;;) {
    ThrottleBook::Admission e;
    {
      std::lock_guard lock(mutex_);
      e = book_.tryEnter(address, Clock::now());
    }
    if (e.go) co_return Turn(this, std::move(address), e.exclusive);
    timer.expires_after(e.wait);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace tavu
