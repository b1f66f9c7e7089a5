#pragma once
// Slows down password guessing per client address. Failed attempts from one address wait
// behind each other: while one is paused, the next attempt from there is not even checked,
// so many connections guess no faster than one. Each failure pauses its address for a second;
// beyond kFreeFailures in a minute the pause doubles with every failure up to kMaxPause.
// The login form and the WebDAV gate's Basic credentials share one throttle.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavu {

// The bookkeeping, with the time passed in, so that it is tested without waiting.
class ThrottleBook {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPause{1};
  static constexpr std::chrono::seconds kMaxPause{30};
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kFreeFailures = 10;

  // What an attempt may do now.
  struct Admission {
    bool go = false;         // check the credentials now
    bool exclusive = false;  // ... holding the address's turn (it has failed recently)
    Clock::duration wait{};  // otherwise ask again after this long
  };
  // An address without recent failures checks at once, many attempts side by side, so that
  // a client with the right password is never held up; once one has failed, the address's
  // attempts take turns.
  Admission tryEnter(const std::string& address, Clock::time_point now);

  struct Failure {
    Clock::duration wait;  // until this failure's answer: the failures before it, then its pause
    bool startsGrowing;    // the first failure whose pause is longer than kPause
  };
  // Ends an attempt with a failure: the address is paused, after any pause it still has.
  Failure fail(const std::string& address, bool exclusive, Clock::time_point now);
  // Ends an attempt without a failure.
  void leave(const std::string& address, bool exclusive, Clock::time_point now);

  size_t addresses() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point freeAt{};
    bool checking = false;
    bool growing = false;
    std::deque<Clock::time_point> failures;  // within kWindow
  };
  void forgetOld(Entry& e, Clock::time_point now);
  void sweep(Clock::time_point now);

  std::map<std::string, Entry> entries_;
  size_t sweepAt_ = 1024;
  Clock::time_point lastSweep_{};
};

class LoginThrottle {
 public:
  // One attempt: check the credentials, then call failed() or passed().
  class Turn {
   public:
    Turn() = default;
    Turn(LoginThrottle* owner, std::string address, bool exclusive)
        : owner_(owner), address_(std::move(address)), exclusive_(exclusive) {}
    Turn(Turn&& o) noexcept
        : owner_(o.owner_), address_(std::move(o.address_)), exclusive_(o.exclusive_) {
      o.owner_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Records the failure, then waits out its pause (only this request waits, not the
    // thread), so the answer comes when the address may try again.
    boost::asio::awaitable<void> failed();
    // The credentials were right: the next attempt need not wait for this one's answer.
    void passed();

   private:
    LoginThrottle* owner_ = nullptr;
    std::string address_;
    bool exclusive_ = false;
  };

  // Waits until `address` may try (its own address text, never a header a client sets).
  boost::asio::awaitable<Turn> enter(std::string address);

 private:
  std::mutex mutex_;
  ThrottleBook book_;
};

// The process-wide throttle.
LoginThrottle& loginThrottle();

}  // namespace tavu
