#pragma once
// The answer to one request: status and headers, then a body written in one piece, as
// chunks (with explicit flushes), or straight from a file.
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(time_t t);

class Response {
 public:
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

  // Status, headers and the whole body in one write (no body for HEAD).
  asio::awaitable<bool> send(std::string body);
  // Status and headers for a body of `length` bytes that follows through sendFile.
  asio::awaitable<bool> sendHead(uint64_t length);
  asio::awaitable<bool> sendFile(int fd, off_t offset, size_t len);
  // Raw body bytes after sendHead (multipart bodies and the like).
  asio::awaitable<bool> writeRaw(std::string_view data);

  // Chunked transfer: data is collected and goes out on flush() (or when much is pending).
  asio::awaitable<bool> writeChunk(std::string_view data);
  asio::awaitable<bool> flush();
  asio::awaitable<bool> finish();  // ends a chunked body; writes out what is pending

  // File bodies up to this size are copied behind the head and sent in one write.
  static constexpr size_t kCoalesceLimit = 64 * 1024;

  bool committed() const { return committed_; }
  bool broken() const { return broken_; }
  bool keepAlive() const { return keepAlive_ && !broken_; }
  // An HTTP/1.0 client cannot read chunked bodies: streamed bodies then go out as they are and
  // the end of the connection ends them.
  void setHttp10() {
    http10_ = true;
    keepAlive_ = false;
  }
  // The connection closes after this response.
  void closeAfter() { keepAlive_ = false; }
  // A body that cannot be completed: the chunked body is left unterminated and the
  // connection closed, so the client sees a broken transfer rather than a complete one.
  void abort() {
    aborted_ = true;
    keepAlive_ = false;
  }
  bool headRequest() const { return head_; }

 private:
  std::string headText(std::optional<uint64_t> length);
  asio::awaitable<bool> write(std::string_view data);

  Stream& stream_;
  bool head_;
  bool keepAlive_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool committed_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool http10_ = false;
  std::string pending_;
};

}  // namespace tavu::http
