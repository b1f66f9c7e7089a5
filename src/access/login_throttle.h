#pragma once
// Slows down password guessing per client address and account name. Failed attempts at one
// name from one address wait behind each other: while one is paused, the next attempt there
// is not even checked, so many connections guess no faster than one. Each failure pauses its
// name at its address for a second; beyond kFreeFailures in a minute the pause doubles with
// every failure up to kMaxPause. Other names from the same address are not held up, so one
// guesser behind a shared address (a NAT router, a proxy) does not lock out everybody behind
// it; an address that fails more than kAddressFreeFailures times in a minute, whatever the
// names, is paused as a whole in the same way. No answer comes before the answers of the
// failures checked before it, a right password included, so guesses sent side by side learn
// no more than one answer per pause. The login form and the WebDAV gate's Basic credentials
// share one throttle.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavu {

// The bookkeeping, with the time passed in, so that it is tested without waiting.
class ThrottleBook {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPause{1};
  static constexpr std::chrono::seconds kMaxPause{30};
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kFreeFailures = 10;
  // Across every name from one address: enough for a busy office's typing mistakes.
  static constexpr size_t kAddressFreeFailures = 30;
  // Names are told apart by this many bytes at most, so that long ones cost no memory.
  static constexpr size_t kNameBytes = 256;

  // What an attempt may do now.
  struct Admission {
    bool go = false;                // check the credentials now
    bool exclusive = false;         // ... holding the name's turn (it has failed recently)
    bool addressExclusive = false;  // ... holding the address's turn (it failed too often)
    Clock::duration wait{};         // otherwise ask again after this long
  };
  // A name without recent failures checks at once, many attempts side by side, so that a
  // client with the right password is never held up; once one has failed, that name's
  // attempts from the address take turns.
  Admission tryEnter(const std::string& address, std::string_view account, Clock::time_point now);

  struct Failure {
    Clock::duration wait;  // until this failure's answer: the failures before it, then its pause
    bool startsGrowing;    // the first failure at this name whose pause is longer than kPause
    bool addressStartsGrowing;  // the first failure that pauses the whole address
  };
  // Ends an attempt with a failure: the name (and, beyond its limit, the address) is paused,
  // after any pause it still has.
  Failure fail(const std::string& address, std::string_view account, const Admission& a,
               Clock::time_point now);
  // Ends an attempt whose credentials were right. Returns how long its answer must wait: until
  // the answers of the failures checked beside it have gone, so that it tells no more than
  // they do.
  Clock::duration pass(const std::string& address, std::string_view account, const Admission& a,
                       Clock::time_point now);
  // Ends an attempt without an outcome (it was abandoned).
  void leave(const std::string& address, std::string_view account, const Admission& a,
             Clock::time_point now);

  // Names and addresses with something to remember.
  size_t entries() const { return keys_.size() + addresses_.size(); }

 private:
  struct Entry {
    Clock::time_point freeAt{};
    bool checking = false;
    bool growing = false;
    std::deque<Clock::time_point> failures;  // within kWindow
  };
  static std::string keyOf(const std::string& address, std::string_view account);
  // Whether the address's own limit holds its attempts up.
  static bool limited(const Entry& e) { return e.growing; }
  void forgetOld(Entry& e, size_t free, Clock::time_point now);
  void sweep(Clock::time_point now);
  void release(const std::string& address, const std::string& key, const Admission& a,
               Clock::time_point now);

  std::map<std::string, Entry> keys_;       // address + NUL + name
  std::map<std::string, Entry> addresses_;  // address alone
  size_t sweepAt_ = 1024;
  Clock::time_point lastSweep_{};
};

class LoginThrottle {
 public:
  // One attempt: check the credentials, then call failed() or passed().
  class Turn {
   public:
    Turn() = default;
    Turn(LoginThrottle* owner, std::string address, std::string account,
         ThrottleBook::Admission admission)
        : owner_(owner),
          address_(std::move(address)),
          account_(std::move(account)),
          admission_(admission) {}
    Turn(Turn&& o) noexcept
        : owner_(o.owner_),
          address_(std::move(o.address_)),
          account_(std::move(o.account_)),
          admission_(o.admission_) {
      o.owner_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Records the failure, then waits out its pause (only this request waits, not the
    // thread), so the answer comes when the name may try again.
    boost::asio::awaitable<void> failed();
    // The credentials were right: waits, if need be, for the answers of failures checked
    // beside it; the next attempt need not wait for this one's answer.
    boost::asio::awaitable<void> passed();

   private:
    LoginThrottle* owner_ = nullptr;
    std::string address_;
    std::string account_;
    ThrottleBook::Admission admission_;
  };

  // Waits until `account` may be tried from `address` (the peer's own address text, never a
  // header a client sets).
  boost::asio::awaitable<Turn> enter(std::string address, std::string account);

 private:
  std::mutex mutex_;
  ThrottleBook book_;
};

// The process-wide throttle.
LoginThrottle& loginThrottle();

}  // namespace tavu
