/*
 * Admits login attempts, records how they end and works out how long each answer must wait.
 * LoginThrottle::enter keeps asking the book until an attempt may go, then hands out a Turn, which
 * is ended by failed(), passed() or, if abandoned, its destructor. The book keeps one entry per
 * address and name and one per address. Its mutex is held for the bookkeeping alone and released
 * before each wait, so a paused attempt does not block the others.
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

// The pause of the failure that makes `count` failures in the window, with `free` of them
// paused by kPause alone.
Clock::duration pauseFor(size_t count, size_t free, Clock::duration base) {
  if (count <= free) return base;
  // With 10 free failures the 11th pauses 2 s, the 12th 4 s, then 8 and 16; the 15th would give 32
  // and is cut to 30. The limit of 5 also keeps the shift small however many failures there are.
  size_t doublings = std::min<size_t>(count - free, 5);
  return std::min<Clock::duration>(ThrottleBook::kPause * (1 << doublings),
                                   ThrottleBook::kMaxPause);
}

// Only an idle entry may be erased: dropping one that is being checked or still paused would let
// the next attempt in at once.
bool idle(const auto& e, Clock::time_point now) {
  return !e.checking && e.failures.empty() && e.freeAt <= now;
}

}  // namespace

std::string ThrottleBook::keyOf(const std::string& address, std::string_view account) {
  std::string key = address;
  // The NUL keeps the two parts apart, so that "a" with "bc" and "ab" with "c" get different keys.
  // Names that agree in their first kNameBytes share an entry.
  key += '\0';
  key += account.substr(0, kNameBytes);
  return key;
}

void ThrottleBook::forgetOld(Entry& e, size_t free, Clock::time_point now) {
  while (!e.failures.empty() && now - e.failures.front() >= kWindow) e.failures.pop_front();
  // Once enough failures have aged out the growth ends, which lifts an address's limit and lets a
  // later burst be reported anew.
  if (e.failures.size() <= free) e.growing = false;
}

void ThrottleBook::sweep(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    forgetOld(it->second, kFreeFailures, now);
    it = idle(it->second, now) ? keys_.erase(it) : std::next(it);
  }
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    forgetOld(it->second, kAddressFreeFailures, now);
    it = idle(it->second, now) ? addresses_.erase(it) : std::next(it);
  }
  // The next sweep by size comes when the entries left have doubled, 700 leading to 1400, so its
  // cost is spread over many attempts.
  sweepAt_ = std::max<size_t>(1024, entries() * 2);
  lastSweep_ = now;
}

ThrottleBook::Admission ThrottleBook::tryEnter(const std::string& address, std::string_view account,
                                               Clock::time_point now) {
  if (entries() >= sweepAt_ || now - lastSweep_ >= kWindow) sweep(now);
  Entry* byAddress = nullptr;
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    forgetOld(it->second, kAddressFreeFailures, now);
    // An address below its limit leaves byAddress null, so attempts at different names there run
    // side by side.
    if (limited(it->second)) {
      byAddress = &it->second;
      if (byAddress->checking) return {false, false, false, Clock::duration(kCheckingPoll)};
      if (byAddress->freeAt > now) return {false, false, false, byAddress->freeAt - now};
    }
  }
  Entry* byName = nullptr;
  if (auto it = keys_.find(keyOf(address, account)); it != keys_.end()) {
    byName = &it->second;
    if (byName->checking) return {false, false, false, Clock::duration(kCheckingPoll)};
    if (byName->freeAt > now) return {false, false, false, byName->freeAt - now};
  }
  // Both flags are set only after every refusal is ruled out; a refused attempt thus holds nothing
  // that it would have to give back.
  if (byName) byName->checking = true;
  if (byAddress) byAddress->checking = true;
  return {true, byName != nullptr, byAddress != nullptr, {}};
}

ThrottleBook::Failure ThrottleBook::fail(const std::string& address, std::string_view account,
                                         const Admission& a, Clock::time_point now) {
  Failure out{};
  // Creates the entry on a first failure; from then on tryEnter finds it and attempts at this name
  // take turns.
  Entry& name = keys_[keyOf(address, account)];
  // Clears the flag only if this attempt set it. One admitted before the entry existed may end
  // while another holds the turn.
  if (a.exclusive) name.checking = false;
  forgetOld(name, kFreeFailures, now);
  name.failures.push_back(now);
  Clock::duration pause = pauseFor(name.failures.size(), kFreeFailures, kPause);
  // Must be read before growing is set below, so that only the failure that starts the growth
  // reports it.
  out.startsGrowing = pause > kPause && !name.growing;
  if (pause > kPause) name.growing = true;
  // Pauses queue up: three first failures checked side by side at second 0 are answered at seconds
  // 1, 2 and 3.
  name.freeAt = std::max(name.freeAt, now) + pause;
  Clock::time_point answerAt = name.freeAt;

  Entry& addr = addresses_[address];
  if (a.addressExclusive) addr.checking = false;
  forgetOld(addr, kAddressFreeFailures, now);
  addr.failures.push_back(now);
  if (addr.failures.size() > kAddressFreeFailures) {
    out.addressStartsGrowing = !addr.growing;
    addr.growing = true;
    // One more free failure than the limit makes the address start at kPause: the 31st failure
    // pauses it 1 s, the 32nd 2 s.
    Clock::duration whole = pauseFor(addr.failures.size(), kAddressFreeFailures + 1, kPause);
    addr.freeAt = std::max(addr.freeAt, now) + whole;
    answerAt = std::max(answerAt, addr.freeAt);
  }
  out.wait = answerAt - now;
  return out;
}

void ThrottleBook::release(const std::string& address, const std::string& key, const Admission& a,
                           Clock::time_point now) {
  if (auto it = keys_.find(key); it != keys_.end()) {
    // The failures stay even after a right password and count until they age out, so the entry
    // goes only if it has none.
    if (a.exclusive) it->second.checking = false;
    if (idle(it->second, now)) keys_.erase(it);
  }
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    if (a.addressExclusive) it->second.checking = false;
    if (idle(it->second, now)) addresses_.erase(it);
  }
}

Clock::duration ThrottleBook::pass(const std::string& address, std::string_view account,
                                   const Admission& a, Clock::time_point now) {
  const std::string key = keyOf(address, account);
  // Starting from now keeps the wait at zero when every pause is already over.
  Clock::time_point answerAt = now;
  if (auto it = keys_.find(key); it != keys_.end())
    answerAt = std::max(answerAt, it->second.freeAt);
  if (auto it = addresses_.find(address); it != addresses_.end() && limited(it->second))
    answerAt = std::max(answerAt, it->second.freeAt);
  release(address, key, a, now);
  return answerAt - now;
}

void ThrottleBook::leave(const std::string& address, std::string_view account, const Admission& a,
                         Clock::time_point now) {
  release(address, keyOf(address, account), a, now);
}

LoginThrottle::Turn::~Turn() {
  // No owner means the turn was moved from, already ended or never throttled. Otherwise it must be
  // given back here, or checking would stay set and later attempts would poll without end.
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->book_.leave(address_, account_, admission_, Clock::now());
}

namespace {

asio::awaitable<void> sleepFor(Clock::duration d) {
  if (d <= Clock::duration::zero()) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> LoginThrottle::Turn::passed() {
  if (!owner_) co_return;
  Clock::duration wait;
  {
    std::lock_guard lock(owner_->mutex_);
    wait = owner_->book_.pass(address_, account_, admission_, Clock::now());
  }
  // Cleared before the wait, so that a coroutine destroyed while it sleeps does not give back a
  // turn that another attempt may hold by then.
  owner_ = nullptr;
  co_await sleepFor(wait);
}

asio::awaitable<void> LoginThrottle::Turn::failed() {
  if (!owner_) co_return;
  ThrottleBook::Failure f;
  {
    std::lock_guard lock(owner_->mutex_);
    f = owner_->book_.fail(address_, account_, admission_, Clock::now());
  }
  owner_ = nullptr;
  // Neither line names the account: its text is the guesser's.
  if (f.startsGrowing) {
    log::warn("failed logins from " + address_ + ": more than " +
              std::to_string(ThrottleBook::kFreeFailures) +
              " in a minute for one account name, each one pauses that name there longer, up "
              "to " +
              std::to_string(ThrottleBook::kMaxPause.count()) + " s");
  }
  if (f.addressStartsGrowing) {
    log::warn("failed logins from " + address_ + ": more than " +
              std::to_string(ThrottleBook::kAddressFreeFailures) +
              " in a minute, each one pauses the address longer, up to " +
              std::to_string(ThrottleBook::kMaxPause.count()) + " s");
  }
  co_await sleepFor(f.wait);
}

asio::awaitable<LoginThrottle::Turn> LoginThrottle::enter(std::string address,
                                                          std::string account) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // A fuzzing build tries thousands of wrong passwords a second from one address; pausing
  // them would only stall the fuzzer, so there every attempt goes ahead unthrottled.
  (void)address;
  (void)account;
  // A Turn without an owner makes passed() and failed() return at once.
  co_return Turn();
#endif
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    ThrottleBook::Admission e;
    {
      std::lock_guard lock(mutex_);
      e = book_.tryEnter(address, account, Clock::now());
    }
    // The strings are moved only on the way out; a refused round needs them again.
    if (e.go) co_return Turn(this, std::move(address), std::move(account), e);
    // The wait is only a hint. Several sleepers may wake together, one gets the turn and the rest
    // are given a new wait, in no fixed order.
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
