#pragma once
// A connection's byte stream, plain TCP or TLS, behind one interface so that the request
// loop, the handlers and the file sender are written once. Every operation has a deadline:
// a read or write that moves no byte for `stall` fails, and the request loop may bound a
// run of reads as a whole (the request head, an idle wait).
#include "http/connection_limits.h"
#include "http/timeouts.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace tavu::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Why an operation on a connection failed.
enum class IoFailure {
  none,
  closed,    // the peer closed or reset the connection: not an error of ours or theirs
  timedOut,  // its deadline passed
  error,     // anything else (the detail says what)
};

struct IoStatus {
  IoFailure failure = IoFailure::none;
  bool writing = false;  // the failed operation was a write
  std::string detail;    // the system's message for an error
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read into `buf`; 0 at end of stream, on error or past the deadline (status() says
  // which).
  virtual asio::awaitable<size_t> readSome(asio::mutable_buffer buf) = 0;
  // Writes every byte; false when the peer is gone or stopped reading.
  virtual asio::awaitable<bool> writeAll(asio::const_buffer buf) = 0;
  // Writes what the connection takes at once, without waiting: the bytes written (a failure
  // is the stream's status). A stream that cannot write without waiting writes nothing.
  virtual size_t writeNow(asio::const_buffer) { return 0; }
  // Sends `len` bytes of the open file `fd` from `offset`; false when the peer is gone or the
  // file cannot be read.
  virtual asio::awaitable<bool> sendFile(int fd, off_t offset, size_t len);
  // `head` (what is pending of an answer) and then `len` bytes of `fd` from `offset`, the head
  // leaving with the first bytes of the file where the stream can hold it back for them.
  virtual asio::awaitable<bool> sendHeadAndFile(asio::const_buffer head, int fd, off_t offset,
                                                size_t len);
  // Closes the connection at once.
  virtual void shutdown() = 0;
  // Ends the connection in order: TLS says close_notify first (waiting a little for the
  // peer's), unless the peer is already gone.
  virtual asio::awaitable<void> close();
  virtual bool secure() const { return false; }
  const tcp::endpoint& peer() const { return peer_; }

  // Until clearReadDeadline, reads fail once `t` has passed, however much they moved.
  void setReadDeadline(Clock::time_point t) { readDeadline_ = t; }
  void clearReadDeadline() { readDeadline_.reset(); }
  // The first failure; once there is one, every later operation fails at once.
  const IoStatus& status() const { return status_; }
  bool ok() const { return status_.failure == IoFailure::none; }

  // Every byte read or written from now on is noted in `activity` (which must outlive the
  // stream), so that the connection limits can tell busy connections from idle ones.
  void watchActivity(ConnectionLimits::Activity* activity) { activity_ = activity; }
  // Ends the connection when called, from any thread: the end runs on the stream's executor,
  // and not at all once the stream is gone. The connection ends as if the peer had left.
  std::function<void()> closerFromAnyThread();

 protected:
  void noteMoved() {
    if (activity_) activity_->moved();
  }
  asio::any_io_executor executor_;
  tcp::endpoint peer_;
  std::optional<Clock::time_point> readDeadline_;
  IoStatus status_;

 private:
  ConnectionLimits::Activity* activity_ = nullptr;
  // Lives as long as the stream: what a closer looks at before it acts.
  std::shared_ptr<Stream*> self_ = std::make_shared<Stream*>(this);
};

std::unique_ptr<Stream> makePlainStream(tcp::socket socket, const Timeouts& timeouts);
// Runs the TLS handshake within its deadline (`preRead` holds bytes already taken from the
// socket). The stream comes back even when the handshake failed: its status says why.
asio::awaitable<std::unique_ptr<Stream>> makeTlsStream(tcp::socket socket, asio::ssl::context& ctx,
                                                       std::string preRead,
                                                       const Timeouts& timeouts);

// Reads from `socket` into `out` until `enough(out)` holds, for at most `limit` in all. The
// status says why it stopped early.
using PrefixTest = bool (*)(std::string_view);
asio::awaitable<IoStatus> readPrefix(tcp::socket& socket, std::string& out, PrefixTest enough,
                                     Clock::duration limit);

// "a.b.c.d:port" for IPv4 (also IPv4-mapped IPv6 peers), "[addr]:port" for IPv6.
std::string endpointText(const tcp::endpoint& ep);
// The plain address part: "a.b.c.d" or the IPv6 text.
std::string addressText(const asio::ip::address& a);

}  // namespace tavu::http
