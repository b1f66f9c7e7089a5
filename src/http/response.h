#pragma once
// The answer to one request: status and headers, then a body written in one piece, in
// pieces of a length announced up front (also straight from a file), or streamed as chunks.
//
// Call order:
//   1. Head phase: setStatus, setHeader, addHeader, removeHeader, addCookie. Nothing is sent.
//   2. One way of writing the body commits the head and fixes the framing for good:
//        send(body)                  the whole body with the head in one write;
//        beginBody(length), then     writeBody / writeFile until `length` bytes are written;
//        writeChunk ... (flush)      a streamed body: chunked, or for an HTTP/1.0 client
//                                    plain bytes ended by closing the connection.
//   3. finish(): ends the body and writes out what is still pending. The connection loop
//      calls it after every handler (and send({}) first when nothing was committed), so a
//      handler calls it only to complete its answer early.
//   abort() during 2 marks a body that cannot be completed; a failed write (the peer is
//   gone) or a body that falls short of its announced length breaks the response. Either
//   way the connection closes after it.
// Statuses without a body (bodyAllowed) and answers to HEAD send the head alone: the
// headers stay those of the full answer, the body bytes are dropped.
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_date.h"

namespace tavu::http {

namespace asio = boost::asio;
class Stream;

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<time_t> expires;
  bool maxAgeZero = false;  // "Max-Age=0": the browser deletes the cookie
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Lax", "Strict", or empty for none
};

// The Set-Cookie header value. The value is reduced to the bytes a cookie value may hold
// (printable ASCII but '"', ';' and '\\') and quoted when it holds a space or a comma.
std::string serializeCookie(const Cookie& c);

std::string_view reasonPhrase(int status);

// 1xx, 204 and 304 answers end with their head.
constexpr bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

class Response {
 public:
  enum class Phase {
    Head,    // status and headers may change; nothing is sent yet
    Body,    // the head is committed; body bytes follow in the chosen framing
    Done,    // the body is complete (or abandoned by abort); only pending bytes go out
    Broken,  // a write failed or the body fell short: nothing more is written
  };
  enum class Framing {
    None,        // not chosen yet
    Length,      // Content-Length
    Chunked,     // Transfer-Encoding: chunked
    UntilClose,  // HTTP/1.0 stream: the end of the connection ends the body
  };

  Response(Stream& stream, bool headRequest, bool keepAlive)
      : stream_(stream), head_(headRequest), keepAlive_(keepAlive) {}

  void setStatus(int code) { status_ = code; }
  int status() const { return status_; }
  // Replaces every earlier value of the header.
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;
  void addCookie(const Cookie& c) { addHeader("Set-Cookie", serializeCookie(c)); }

  // Status, headers and the whole body in one write. False when the head was already
  // committed or the peer is gone.
  asio::awaitable<bool> send(std::string body);

  // Commits the head for a body of exactly `length` bytes, written next by writeBody and
  // writeFile. The head waits to leave together with the first body bytes (one packet for a
  // small file), so nothing is sent yet.
  asio::awaitable<bool> beginBody(uint64_t length);
  // beginBody without a coroutine: it never waits.
  bool startBody(uint64_t length);
  // Body bytes after beginBody.
  asio::awaitable<bool> writeBody(std::string_view data);
  // `len` bytes of the open file `fd` from `offset`, after beginBody: small pieces are copied
  // behind what is pending, large ones go with the stream's sendFile.
  asio::awaitable<bool> writeFile(int fd, off_t offset, size_t len);

  // A streamed body: data is collected and goes out on flush() (or when much is pending).
  asio::awaitable<bool> writeChunk(std::string_view data);
  // Writes out what is pending; false once the response is broken.
  asio::awaitable<bool> flush();
  // Ends the body (the last chunk of a chunked one) and writes out what is pending; sends
  // the head with an empty body when nothing was committed.
  asio::awaitable<bool> finish();
  // finish() when it need not wait: true when the answer is complete (or broken), false when
  // finish() must still be awaited for what is left.
  bool finishNow();

  // File pieces up to this size are copied behind the head and sent in one write.
  static constexpr size_t kCoalesceLimit = 64 * 1024;

  Phase phase() const { return phase_; }
  Framing framing() const { return framing_; }
  bool committed() const { return phase_ != Phase::Head; }
  bool broken() const { return phase_ == Phase::Broken; }
  bool keepAlive() const { return keepAlive_ && phase_ != Phase::Broken; }
  // An HTTP/1.0 client cannot read chunked bodies: streamed bodies then go out as they are and
  // the end of the connection ends them.
  void setHttp10() {
    http10_ = true;
    keepAlive_ = false;
  }
  // The connection closes after this response.
  void closeAfter() { keepAlive_ = false; }
  // A body that cannot be completed: a chunked body is left unterminated, a counted one short,
  // and the connection closed, so the client sees a broken transfer rather than a complete one.
  void abort();
  bool headRequest() const { return head_; }

 private:
  // Fixes the framing, builds the head into pending_ and enters the Body phase.
  void commit(Framing framing, uint64_t length);
  void appendHead(std::string& out, uint64_t length) const;
  // Whether body bytes go on the wire at all (not for HEAD, not for bodyless statuses).
  bool bodyOnWire() const { return !head_ && bodyAllowed(status_); }
  // Takes `len` bytes off what a counted body still owes; false when they are more.
  bool takeLength(uint64_t len);
  asio::awaitable<bool> write(std::string_view data);
  void breakOff() { phase_ = Phase::Broken; }

  Stream& stream_;
  const bool head_;
  bool keepAlive_;
  bool http10_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  Phase phase_ = Phase::Head;
  Framing framing_ = Framing::None;
  uint64_t remaining_ = 0;  // body bytes a Length framing still owes
  std::string pending_;
};

}  // namespace tavu::http
