#pragma once
// Reads requests off a connection: each head within its deadline, then the body as the
// handler asks for it. The HTTP/1 parsing itself is Beast's; this is the pump that feeds it.
#include "http/request.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::http {

class Stream;
struct Timeouts;

enum class HeadResult {
  complete,   // the head is parsed; the body, if any, follows
  closed,     // the peer closed the connection, or went away in the middle of a head
  idle,       // no request began within the idle time
  timedOut,   // a head began but was not complete within its time
  tooLarge,   // the head exceeds kHeaderLimit: answered 431
  malformed,  // not an HTTP/1 request head: answered 400
  failed,     // the connection broke (the stream's status says how)
};

// A request head as it arrived: views into the bytes it was parsed from (on a connection, its
// read buffer, which keeps them in place until the connection starts on its next request).
// A value folded over several lines is joined into a copy the header list holds.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // as on the request line
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  bool keepAlive = false;       // what the client asked for
  bool expectContinue = false;  // "Expect: 100-continue"

  void clear();
  // The bytes at [from, from + size) were moved to `to`.
  void moveViews(const char* from, size_t size, const char* to);
};

// A request head parsed from bytes at hand, as a connection parses them when they arrive in
// pieces of `piece` bytes each (0: all at once): the same parser, limits and outcomes, with
// `closed` when the bytes end before the head does. `used` counts the bytes of the head; what
// follows them is the body or the next request. The head's views point into a copy of
// `bytes` that the result holds.
struct ParsedHead {
  HeadResult result = HeadResult::closed;
  RequestHead head;  // when complete
  size_t used = 0;
  std::unique_ptr<char[]> bytes;
};
ParsedHead parseRequestHead(std::string_view bytes, size_t piece = 0);

// The connection's side of the pump: the stream, the bytes read but not yet parsed (which may
// already hold the next request), and what every request on the connection reuses: the
// parser, the head's list of views and the room for its decoded path.
class RequestReader {
 public:
  static constexpr size_t kHeaderLimit = 64 * 1024;

  // `preRead` holds bytes already taken off the stream (by the TLS/plain sniff).
  RequestReader(Stream& stream, const Timeouts& timeouts, std::string_view preRead = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  Stream& stream() { return stream_; }
  const Timeouts& timeouts() const { return timeouts_; }

 private:
  friend class IncomingRequest;
  struct State;
  // Reads more bytes from the stream into the buffer; 0 when none came (end, error, deadline).
  asio::awaitable<size_t> fill();

  Stream& stream_;
  const Timeouts& timeouts_;
  std::unique_ptr<State> state_;
};

// One request on the connection, from its head to the end of its body. A fresh one serves
// every request, so nothing of one request's state leaks into the next.
class IncomingRequest final : public BodySource {
 public:
  // Starts the connection's next request: the views of the one before end here.
  explicit IncomingRequest(RequestReader& reader);
  ~IncomingRequest() override;
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;

  // Waits up to the idle time for the request to begin, then up to the head time (counted
  // from its first byte) for the whole head.
  asio::awaitable<HeadResult> readHead();
  // readHead in steps, for a caller that reads the stream itself: startHead() parses what is
  // at hand; while a step gives no result, read from the stream into readRoom() and hand the
  // count (0 when the read failed) to afterRead(). So a head already at hand takes no read at
  // all, and the connection loop no coroutine of its own per request.
  std::optional<HeadResult> startHead();
  asio::mutable_buffer readRoom();
  std::optional<HeadResult> afterRead(size_t n);

  // Valid after readHead() returned complete, until the connection's next request starts.
  const RequestHead& head() const;
  RequestHead& head();
  // Room for the request's decoded path, reused by every request on the connection.
  std::string& pathRoom();

  // Decoded body bytes (chunked framing undone); 0 at the end of the body or on a failure.
  // The first call answers "100 Continue" when the client waits for it.
  asio::awaitable<size_t> read(asio::mutable_buffer out) override;
  bool done() const override;
  // The body broke: malformed framing, or the connection failed (the stream says how).
  bool failed() const override { return failed_; }
  std::optional<uint64_t> sizeLeft() const override {
    if (byLength_) return left_;
    return std::nullopt;
  }

  // Reads and drops what the handler left of the body, up to `limit` bytes. False when the
  // connection cannot carry another request (too much left, or the body broke).
  asio::awaitable<bool> skipRest(size_t limit);

 private:
  asio::awaitable<size_t> readLength(asio::mutable_buffer out);
  // One read of body bytes from the stream, within what the body's rate still allows (see
  // Timeouts::bodyGrace): into `out`, or, with an empty `out`, into the reader's buffer.
  asio::awaitable<size_t> readBodyBytes(asio::mutable_buffer out);
  std::optional<HeadResult> parseStep();
  std::optional<HeadResult> finishHead(HeadResult result);

  RequestReader& reader_;
  RequestReader::State& state_;
  bool begun_ = false;  // the head's first byte is at hand
  // A body of known length is read straight into the caller's buffer: Beast's parser only
  // decodes chunked framing, which such a body does not have.
  bool byLength_ = false;
  uint64_t left_ = 0;  // bytes of a body of known length not read yet
  bool failed_ = false;
  bool continueSent_ = false;
  // The body's rate so far: the time its reads waited, and the bytes it took.
  std::chrono::steady_clock::duration bodyWaited_{};
  uint64_t bodyBytes_ = 0;
};

}  // namespace tavu::http
