#include "http/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavu::http {

namespace {

namespace ssl = asio::ssl;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The most one sendfile call hands to a plain socket (see sendFile).
constexpr size_t kSendFilePiece = 256 * 1024;

// The piece of a file to send from `offset`: at most kSendFilePiece, ending half-way into a
// page, so that the next one begins there (also after a call that took less). The kernel
// moves a piece through a pipe of 16 pages, 64 KiB per load when the piece begins on a page
// boundary: 53 bytes more than a loopback segment (65,483 bytes). What a pacing timer or an
// acknowledgement left to do while the socket was busy is done between two loads, and it
// sent each load's remainder (53 to 212 bytes) as a segment of its own, which then waited
// for a pacing timer of its own (BBR paces): a download ran at about half the speed with
// twice the CPU per byte, changing from one download to the next. From half a page in, the
// first load is half a page short and the remainders are large (63,488 bytes and up). A
// piece that begins a little past a page boundary fills its first load to within a few
// bytes of a segment and leaves tiny remainders again.
size_t nextPiece(off_t offset, size_t len) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t piece = std::min(len, kSendFilePiece);
  if (piece == len || piece <= page) return piece;
  size_t into = (static_cast<size_t>(offset) + piece) % page;
  return piece - (into + page - page / 2) % page;
}

bool peerGone(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::error::not_connected || ec == asio::error::shut_down ||
         ec == ssl::error::stream_truncated;
}

IoStatus classify(const boost::system::error_code& ec, bool timedOut, bool writing) {
  IoStatus s;
  s.writing = writing;
  if (timedOut) {
    s.failure = IoFailure::timedOut;
  } else if (peerGone(ec)) {
    s.failure = IoFailure::closed;
  } else {
    s.failure = IoFailure::error;
    s.detail = ec.message();
  }
  return s;
}

// One timer per connection. An operation only stores its expiry; the timer wakes at the
// earliest expiry it was set to, goes back to sleep when the expiry has moved on meanwhile,
// and otherwise asks its owner: the owner either extends the deadline (the operation still
// moves) or cancels the socket's operations. So a transfer that moves sets no timer per
// write, only a time. Every handler runs on the connection's strand, and the timer's handler
// holds the state weakly, so it never outlives the stream it guards.
class Watchdog {
 public:
  // Called at expiry: returns how much longer the operation may take, or zero once it has
  // cancelled it.
  using OnExpire = std::function<Clock::duration()>;

  Watchdog(const asio::any_io_executor& ex, OnExpire onExpire)
      : state_(std::make_shared<State>(ex, std::move(onExpire))) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void expireAt(Clock::time_point t) {
    State& s = *state_;
    s.expiry = t;
    if (s.fired) return;
    if (!s.waiting || t < s.timer.expiry()) arm(state_);
  }
  // The timer never sleeps longer than this at a time, so that operations whose deadlines
  // are at least this long (the head, idle and stall times) only ever move the expiry later
  // and never have to wake the timer to bring it forward.
  void wakeAtMost(Clock::duration d) { state_->longestSleep = d; }
  void expireAfter(Clock::duration d) { expireAt(Clock::now() + d); }
  // No operation in flight: nothing can expire.
  void disarm() { state_->expiry = Clock::time_point::max(); }
  bool fired() const { return state_->fired; }
  // After a timeout, lets one last exchange (the TLS close) run under a deadline of its own.
  void revive() { state_->fired = false; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, OnExpire f) : timer(ex), onExpire(std::move(f)) {}
    asio::steady_timer timer;
    Clock::time_point expiry = Clock::time_point::max();
    Clock::duration longestSleep = Clock::duration::max();
    bool waiting = false;
    bool fired = false;
    OnExpire onExpire;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->waiting = true;
    Clock::time_point now = Clock::now();
    bool far = state->expiry > now && state->expiry - now > state->longestSleep;
    state->timer.expires_at(far ? now + state->longestSleep : state->expiry);
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](boost::system::error_code ec) {
      auto s = weak.lock();
      // Aborted: the stream is gone, or a nearer expiry replaced this wait.
      if (!s || ec == asio::error::operation_aborted) return;
      s->waiting = false;
      if (s->expiry == Clock::time_point::max()) return;
      if (Clock::now() < s->expiry) {
        arm(s);
        return;
      }
      Clock::duration more = s->onExpire();
      if (more > Clock::duration::zero()) {
        s->expiry = Clock::now() + more;
        arm(s);
        return;
      }
      s->fired = true;
    });
  }

  std::shared_ptr<State> state_;
};

// What plain and TLS streams share: reads and writes under the watchdog. `S` is the socket
// or the TLS stream over it.
template <class S>
class TimedStream : public Stream {
 public:
  template <class... A>
  explicit TimedStream(const Timeouts& timeouts, A&&... args)
      : stream_(std::forward<A>(args)...),
        timeouts_(timeouts),
        watch_(socket().get_executor(), [this] { return expire(); }) {
    boost::system::error_code ec;
    executor_ = socket().get_executor();
    peer_ = socket().remote_endpoint(ec);
    socket().set_option(tcp::no_delay(true), ec);
    watch_.wakeAtMost(std::min({timeouts.head, timeouts.idle, timeouts.stall}));
  }

  asio::awaitable<size_t> readSome(asio::mutable_buffer buf) override {
    if (!begin()) co_return 0;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = readDeadline_ ? *readDeadline_ : now + timeouts_.stall;
    if (now >= deadline) {
      status_ = classify({}, true, false);
      co_return 0;
    }
    watch_.expireAt(deadline);
    auto [ec, n] = co_await stream_.async_read_some(buf, kNoThrow);
    watch_.disarm();
    if (ec) {
      fail(ec, false);
      co_return 0;
    }
    noteMoved();
    co_return n;
  }

  // Piece by piece, so that every piece the client takes gives the next one its full time.
  asio::awaitable<bool> writeAll(asio::const_buffer buf) override {
    if (!begin()) co_return false;
    const char* p = static_cast<const char*>(buf.data());
    size_t left = buf.size();
    bool full = false;  // the last piece did not fit
    while (left > 0) {
      startWrite(full);
      auto [ec, n] = co_await stream_.async_write_some(asio::buffer(p, left), kNoThrow);
      endWrite();
      if (ec) {
        fail(ec, true);
        co_return false;
      }
      noteMoved();
      p += n;
      left -= n;
      full = left > 0;
    }
    co_return true;
  }

 protected:
  tcp::socket& socket() {
    if constexpr (std::is_same_v<S, tcp::socket>)
      return stream_;
    else
      return stream_.next_layer();
  }

  // A write, or a wait for room to write, begins: it may go the stall time without moving.
  // `full`: the socket buffer is known to be full, so the queue is watched from now on.
  void startWrite(bool full) {
    writing_ = true;
    movedAt_ = Clock::now();
    unsentSeen_ = full ? unsentBytes() : -1;
    watch_.expireAfter(full ? lookEvery() : Clock::duration(timeouts_.stall));
  }
  void endWrite() {
    writing_ = false;
    watch_.disarm();
  }

  // Bytes in the send queue that the client has not acknowledged yet; -1 when unknown.
  int unsentBytes() {
    int unsent = 0;
    return ::ioctl(socket().native_handle(), TIOCOUTQ, &unsent) == 0 ? unsent : -1;
  }
  Clock::duration lookEvery() const {
    return std::max(timeouts_.stall / 12, std::chrono::milliseconds(1));
  }

  // At a deadline. A write waits on a full socket buffer until the buffer has drained well
  // below full, which takes long when the client reads slowly; so a waiting write looks at
  // the queue now and then, and only a queue that went down for none of the stall time ends
  // it. Reads and everything else end at once.
  Clock::duration expire() {
    if (writing_) {
      int unsent = unsentBytes();
      Clock::time_point now = Clock::now();
      if (unsentSeen_ < 0) {
        // No earlier look: one more short while to see it move.
        movedAt_ = now - timeouts_.stall + lookEvery();
      } else if (unsent >= 0 && unsent < unsentSeen_) {
        movedAt_ = now;
      }
      unsentSeen_ = unsent;
      if (unsent > 0 && now - movedAt_ < timeouts_.stall) return lookEvery();
    }
    boost::system::error_code ec;
    socket().cancel(ec);
    return Clock::duration::zero();
  }

  // False when an earlier failure (or a deadline that passed meanwhile) ends the connection.
  bool begin() {
    if (!ok()) return false;
    if (watch_.fired()) {
      status_ = classify({}, true, false);
      return false;
    }
    return true;
  }

  void fail(const boost::system::error_code& ec, bool writing) {
    if (ok()) status_ = classify(ec, watch_.fired(), writing);
  }

  void shutdown() override {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    socket().close(ec);
  }

  S stream_;
  Timeouts timeouts_;
  Watchdog watch_;  // after stream_: destroyed first, so its handler never sees a dead socket
  bool writing_ = false;
  int unsentSeen_ = -1;        // the send queue at the last look during this write
  Clock::time_point movedAt_;  // when it last went down
};

class PlainStream final : public TimedStream<tcp::socket> {
 public:
  PlainStream(tcp::socket s, const Timeouts& timeouts)
      : TimedStream(timeouts, std::move(s)), onThisThread_(threadConnections()) {
    onThisThread_->fetch_add(1, std::memory_order_relaxed);
  }
  ~PlainStream() override { onThisThread_->fetch_sub(1, std::memory_order_relaxed); }

  // A read that took less than it could emptied the socket, and a keep-alive client's next
  // request is rarely there the moment the answer has left: the event loop would try a read
  // at once, find nothing and only then wait. When the loop serves other connections too, it
  // mostly has their work ready, so the next read waits for that first, by when the request
  // has mostly arrived. A loop with this connection alone would only poll its events once
  // more on the way.
  // After the others' turn the request has mostly arrived, so it is read at once, without an
  // operation through the event loop (its start, its completion posted and dispatched); only
  // when nothing is there yet does the read wait for the socket to become readable. A read
  // that does not follow such a turn goes through the loop as usual, so that a client whose
  // requests keep coming cannot hold the thread.
  asio::awaitable<size_t> readSome(asio::mutable_buffer buf) override {
    if (!drained_ || onThisThread_->load(std::memory_order_relaxed) <= 1) {
      size_t n = co_await TimedStream::readSome(buf);
      drained_ = n > 0 && n < buf.size();
      co_return n;
    }
    drained_ = false;
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    if (!begin()) co_return 0;
    Clock::time_point now = Clock::now();
    const Clock::time_point deadline = readDeadline_ ? *readDeadline_ : now + timeouts_.stall;
    for (;;) {
      if (now >= deadline) {
        status_ = classify({}, true, false);
        co_return 0;
      }
      boost::system::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      size_t n = ec ? 0 : stream_.read_some(buf, ec);
      if (!ec) {
        noteMoved();
        drained_ = n < buf.size();
        co_return n;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        fail(ec, false);
        co_return 0;
      }
      watch_.expireAt(deadline);
      auto [waited] = co_await stream_.async_wait(tcp::socket::wait_read, kNoThrow);
      watch_.disarm();
      if (waited) {
        fail(waited, false);
        co_return 0;
      }
      now = Clock::now();
    }
  }

  size_t writeNow(asio::const_buffer buf) override {
    if (!begin()) return 0;
    boost::system::error_code ec;
    if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
    size_t n = ec ? 0 : stream_.write_some(buf, ec);
    if (!ec && n > 0) noteMoved();
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      fail(ec, true);
      return 0;
    }
    return ec ? 0 : n;
  }

  // An answer that fits the socket buffer, as nearly every one does, leaves at once, without
  // a trip through the event loop; only the rest waits for room.
  asio::awaitable<bool> writeAll(asio::const_buffer buf) override {
    const size_t n = writeNow(buf);
    if (!ok()) co_return false;
    if (n == buf.size()) co_return true;
    bool done = co_await TimedStream::writeAll(buf + n);
    co_return done;
  }

  // The head is held back (MSG_MORE) for the file's first bytes, so that both leave in one
  // segment; a head the socket buffer cannot take at once is written the usual way.
  asio::awaitable<bool> sendHeadAndFile(asio::const_buffer head, int fd, off_t offset,
                                        size_t len) override {
    if (!begin()) co_return false;
    if (head.size() > 0 && len > 0) {
      stream_.native_non_blocking(true);
      ssize_t n;
      do {
        n = ::send(stream_.native_handle(), head.data(), head.size(),
                   MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        noteMoved();
        head += static_cast<size_t>(n);
      }
    }
    if (head.size() > 0 && !co_await writeAll(head)) co_return false;
    bool ok = co_await sendFile(fd, offset, len);
    co_return ok;
  }

  // The kernel copies file pages straight to the socket; the coroutine waits only when the
  // socket buffer is full, and gives up when it stays full for the stall time. Each call
  // hands over at most kSendFilePiece: while one call runs, the socket is the sender's, and
  // the acknowledgements that free its buffer wait until the call returns. With the whole
  // length per call a download ran about a fifth slower and took more CPU per byte, for one
  // client and for eight alike. The pieces begin half-way into a page (see nextPiece).
  asio::awaitable<bool> sendFile(int fd, off_t offset, size_t len) override {
    if (!begin()) co_return false;
    stream_.native_non_blocking(true);
    while (len > 0) {
      ssize_t n = ::sendfile(stream_.native_handle(), fd, &offset, nextPiece(offset, len));
      if (n > 0) {
        noteMoved();
        len -= static_cast<size_t>(n);
        continue;
      }
      if (n == 0) co_return false;  // the file is shorter than promised
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail(boost::system::error_code(errno, boost::system::system_category()), true);
        co_return false;
      }
      startWrite(true);
      auto [ec] = co_await stream_.async_wait(tcp::socket::wait_write, kNoThrow);
      endWrite();
      if (ec) {
        fail(ec, true);
        co_return false;
      }
    }
    co_return true;
  }

 private:
  // Plain connections made on each thread: with one event loop per thread, those its loop
  // serves. Counted where the stream was made, also when it ends on another thread or after
  // that thread is gone.
  static std::shared_ptr<std::atomic<int>> threadConnections() {
    thread_local const auto count = std::make_shared<std::atomic<int>>(0);
    return count;
  }
  std::shared_ptr<std::atomic<int>> onThisThread_;
  bool drained_ = false;
};

class TlsStream final : public TimedStream<ssl::stream<tcp::socket>> {
 public:
  TlsStream(tcp::socket s, ssl::context& ctx, const Timeouts& timeouts)
      : TimedStream(timeouts, std::move(s), ctx) {}

  asio::awaitable<void> handshake(const std::string& preRead) {
    watch_.expireAfter(timeouts_.handshake);
    auto [ec, used] =
        co_await stream_.async_handshake(ssl::stream_base::server, asio::buffer(preRead), kNoThrow);
    watch_.disarm();
    if (ec)
      fail(ec, false);
    else
      established_ = true;
  }

  bool secure() const override { return true; }

  // close_notify tells the client the body ended here and was not cut off. A peer that is
  // gone or broke the protocol gets no goodbye; one that timed out gets a short one.
  asio::awaitable<void> close() override {
    bool polite = status_.failure == IoFailure::none || status_.failure == IoFailure::timedOut;
    if (established_ && polite) {
      watch_.revive();
      watch_.expireAfter(timeouts_.closing);
      [[maybe_unused]] auto [ec] = co_await stream_.async_shutdown(kNoThrow);
      watch_.disarm();
    }
    shutdown();
  }

 private:
  bool established_ = false;
};

}  // namespace

asio::awaitable<void> Stream::close() {
  shutdown();
  co_return;
}

std::function<void()> Stream::closerFromAnyThread() {
  return [ex = executor_, weak = std::weak_ptr<Stream*>(self_)] {
    asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self) return;
      Stream& s = **self;
      if (s.ok()) s.status_.failure = IoFailure::closed;
      s.shutdown();
    });
  };
}

// Encrypted streams cannot use sendfile: read the file in bounded pieces.
asio::awaitable<bool> Stream::sendFile(int fd, off_t offset, size_t len) {
  std::vector<char> buf(std::min<size_t>(len, 256 * 1024));
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min(len, buf.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    bool ok = co_await writeAll(asio::buffer(buf.data(), static_cast<size_t>(n)));
    if (!ok) co_return false;
    offset += n;
    len -= static_cast<size_t>(n);
  }
  co_return true;
}

asio::awaitable<bool> Stream::sendHeadAndFile(asio::const_buffer head, int fd, off_t offset,
                                              size_t len) {
  if (head.size() > 0 && !co_await writeAll(head)) co_return false;
  bool ok = co_await sendFile(fd, offset, len);
  co_return ok;
}

std::unique_ptr<Stream> makePlainStream(tcp::socket socket, const Timeouts& timeouts) {
  return std::make_unique<PlainStream>(std::move(socket), timeouts);
}

asio::awaitable<std::unique_ptr<Stream>> makeTlsStream(tcp::socket socket, ssl::context& ctx,
                                                       std::string preRead,
                                                       const Timeouts& timeouts) {
  auto s = std::make_unique<TlsStream>(std::move(socket), ctx, timeouts);
  co_await s->handshake(preRead);
  co_return s;
}

asio::awaitable<IoStatus> readPrefix(tcp::socket& socket, std::string& out, PrefixTest enough,
                                     Clock::duration limit) {
  tcp::socket* guarded = &socket;
  Watchdog watch(socket.get_executor(), [guarded] {
    boost::system::error_code ec;
    guarded->cancel(ec);
    return Clock::duration::zero();
  });
  watch.expireAfter(limit);
  IoStatus status;
  while (!enough(out)) {
    char buf[16];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) {
      status = classify(ec, watch.fired(), false);
      break;
    }
    out.append(buf, n);
  }
  watch.disarm();
  co_return status;
}

namespace {

// Dotted decimal, as inet_ntop writes it, without its formatted printing: every request's log
// line names the client.
std::string dottedQuad(const asio::ip::address_v4::bytes_type& b) {
  char buf[16];
  char* p = buf;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

}  // namespace

std::string addressText(const asio::ip::address& a) {
  if (a.is_v4()) return dottedQuad(a.to_v4().to_bytes());
  if (a.to_v6().is_v4_mapped())
    return dottedQuad(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes());
  return a.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string addr = addressText(ep.address());
  bool v6 = addr.find(':') != std::string::npos;
  return (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
}

}  // namespace tavu::http
