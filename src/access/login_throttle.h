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

  // Takes the address's turn and returns nullopt, or returns how long to wait before asking
  // again (another attempt is being checked, or the address is paused).
  std::optional<Clock::duration> tryEnter(const std::string& address, Clock::time_point now);

  struct Failure {
    Clock::duration pause;  // the address waits this long from now
    bool startsGrowing;     // the first failure whose pause is longer than kPause
  };
  // Ends the turn with a failed attempt.
  Failure fail(const std::string& address, Clock::time_point now);
  // Ends the turn without a failure.
  void leave(const std::string& address, Clock::time_point now);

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
  // One attempt's turn: check the credentials, then call failed() or let it go.
  class Turn {
   public:
    Turn() = default;
    Turn(LoginThrottle* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    Turn(Turn&& o) noexcept : owner_(o.owner_), address_(std::move(o.address_)) {
      o.owner_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Records the failure, then waits out its pause (only this request waits, not the
    // thread), so the answer comes when the address may try again.
    boost::asio::awaitable<void> failed();

   private:
    LoginThrottle* owner_ = nullptr;
    std::string address_;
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
