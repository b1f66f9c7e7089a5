#pragma once
// How many connections the server holds at once, per client address and in all, so that one
// client (or a crowd of half-open ones) cannot take every descriptor from the others.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

class ConnectionLimits {
 public:
  ConnectionLimits(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}

  // Holds one connection's place until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_), address_(std::move(o.address_)) {
      o.owner_ = nullptr;
    }
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Slot gone(std::move(*this));
        owner_ = o.owner_;
        address_ = std::move(o.address_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* owner, std::string address)
        : owner_(owner), address_(std::move(address)) {}
    ConnectionLimits* owner_ = nullptr;
    std::string address_;
  };

  // A place for a new connection from `address`; an empty slot when either limit is reached.
  Slot admit(const std::string& address);
  size_t open() const;
  size_t openFrom(const std::string& address) const;
  // Called, outside the lock, when a crowd has gone: the open count has fallen to a quarter of
  // a peak of at least kCrowdConnections since the last call. What the crowd's requests
  // allocated can then be given back at once, instead of being kept for a crowd that may not
  // come again. Set before serving starts.
  void onCrowdGone(std::function<void()> f) { crowdGone_ = std::move(f); }

 private:
  void release(const std::string& address);

  const size_t perAddress_;
  const size_t total_;
  mutable std::mutex mutex_;
  std::map<std::string, size_t> perAddressOpen_;
  size_t open_ = 0;
  size_t peak_ = 0;  // the most open at once since the crowd last went
  std::function<void()> crowdGone_;
};

}  // namespace tavu::http
