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

struct RequestHead {
  std::string method;
  std::string target;     // as on the request line
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  bool keepAlive = false;       // what the client asked for
  bool expectContinue = false;  // "Expect: 100-continue"
};

// A request head parsed from bytes at hand, as a connection parses them when they arrive in
// pieces of `piece` bytes each (0: all at once): the same parser, limits and outcomes, with
// `closed` when the bytes end before the head does. `used` counts the bytes of the head; what
// follows them is the body or the next request.
struct ParsedHead {
  HeadResult result = HeadResult::closed;
  RequestHead head;  // when complete
  size_t used = 0;
};
ParsedHead parseRequestHead(std::string_view bytes, size_t piece = 0);

// The connection's side of the pump: the stream and the bytes read but not yet parsed,
// which may already hold the next request.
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
  struct Buffer;
  // Reads more bytes from the stream; false when none came (end, error, deadline).
  asio::awaitable<bool> fill();

  Stream& stream_;
  const Timeouts& timeouts_;
  std::unique_ptr<Buffer> buffer_;
};

// One request on the connection, from its head to the end of its body. A fresh one serves
// every request, so nothing of one request's state leaks into the next.
class IncomingRequest final : public BodySource {
 public:
  explicit IncomingRequest(RequestReader& reader);
  ~IncomingRequest() override;
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;

  // Waits up to the idle time for the request to begin, then up to the head time (counted
  // from its first byte) for the whole head.
  asio::awaitable<HeadResult> readHead();
  // Valid after readHead() returned complete.
  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }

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
  struct Parser;
  asio::awaitable<size_t> readLength(asio::mutable_buffer out);
  // One read of body bytes from the stream, within what the body's rate still allows (see
  // Timeouts::bodyGrace): into `out`, or, with an empty `out`, into the reader's buffer.
  asio::awaitable<size_t> readBodyBytes(asio::mutable_buffer out);

  RequestReader& reader_;
  std::unique_ptr<Parser> parser_;
  RequestHead head_;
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
