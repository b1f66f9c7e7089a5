#pragma once
// How many connections the server holds at once, per client address and in all, so that one
// client (or a crowd of half-open ones) cannot take every descriptor from the others.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavu::http {

// A LAN with browsers (six connections per host each) and WebDAV clients (a few dozen at
// most) stays far below both.
inline constexpr size_t kMaxConnectionsPerAddress = 256;
inline constexpr size_t kMaxConnections = 4096;
// Descriptors kept free for what connections open besides their socket (files, temporary
// archives, the logs).
inline constexpr size_t kReservedDescriptors = 64;
// A crowd: more connections at once than a LAN's browsers and sync clients hold.
inline constexpr size_t kCrowdConnections = 64;

// The total the descriptor limit allows: each connection may hold its socket and one file.
size_t connectionsForDescriptors(size_t descriptorLimit);

// Raises the process's soft descriptor limit to its hard limit and returns the limit now in
// force.
size_t raiseDescriptorLimit();

// At most this many connections are being shed at once: each newcomer beyond the total waits
// for its victim's descriptor, which the reserve covers.
inline constexpr size_t kMaxShedding = kReservedDescriptors / 2;

class ConnectionLimits {
 public:
  ConnectionLimits(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}

  // What the limits know of one connection: when it last moved a byte, and how to end it.
  class Activity {
   public:
    using Clock = std::chrono::steady_clock;
    Activity() { moved(); }
    // The connection read or wrote something just now.
    void moved() {
      lastMoved_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::rep lastMoved() const { return lastMoved_.load(std::memory_order_relaxed); }
    // How to end the connection from any thread, set by whoever holds its socket now (none:
    // it cannot be ended from outside at the moment). A close asked for meanwhile happens as
    // soon as a closer is set.
    void setCloser(std::function<void()> closer);
    void close();
    // The limits chose it to make room: its end is no failure of its own.
    std::atomic<bool> shed{false};

   private:
    std::atomic<Clock::rep> lastMoved_{0};
    std::mutex mutex_;
    std::function<void()> closer_;
    bool wanted_ = false;
  };

  // Holds one connection's place until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept
        : owner_(o.owner_), address_(std::move(o.address_)), activity_(std::move(o.activity_)) {
      o.owner_ = nullptr;
    }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Slot gone(std::move(*this));
        owner_ = o.owner_;
        address_ = std::move(o.address_);
        activity_ = std::move(o.activity_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }
    Activity& activity() const { return *activity_; }

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* owner, std::string address, std::shared_ptr<Activity> activity)
        : owner_(owner), address_(std::move(address)), activity_(std::move(activity)) {}
    ConnectionLimits* owner_ = nullptr;
    std::string address_;
    std::shared_ptr<Activity> activity_;
  };

  // A place for a new connection from `address`; an empty slot when its address holds its
  // limit. When the total is reached, the address that holds the most connections gives up
  // the one that moved a byte longest ago (it is closed), as long as that address would still
  // hold more than the newcomer's; otherwise, or while kMaxShedding connections are being
  // closed, the newcomer gets an empty slot. So a crowd from few addresses can take every
  // place only from each other, never from a client elsewhere.
  Slot admit(const std::string& address);
  // Connections closed to make room since the start.
  size_t shedCount() const;
  size_t open() const;
  size_t openFrom(const std::string& address) const;
  // Called, outside the lock, when a crowd has gone: the open count has fallen to a quarter of
  // a peak of at least kCrowdConnections since the last call. What the crowd's requests
  // allocated can then be given back at once, instead of being kept for a crowd that may not
  // come again. Set before serving starts.
  void onCrowdGone(std::function<void()> f) { crowdGone_ = std::move(f); }

 private:
  void release(const std::string& address, const std::shared_ptr<Activity>& activity);

  struct Holder {
    std::vector<std::shared_ptr<Activity>> open;
    size_t shedding = 0;
    size_t kept() const { return open.size() - shedding; }
  };

  const size_t perAddress_;
  const size_t total_;
  mutable std::mutex mutex_;
  std::map<std::string, Holder> perAddressOpen_;
  size_t open_ = 0;
  size_t shedding_ = 0;
  size_t shedTotal_ = 0;
  size_t peak_ = 0;  // the most open at once since the crowd last went
  std::function<void()> crowdGone_;
};

}  // namespace tavu::http
