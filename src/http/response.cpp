/*
 * Builds one answer in pending_ and hands it to the stream. commit() renders the head there and
 * fixes the framing; the body writers then append behind it, and flush() or a large file write
 * empties it. phase_ decides which calls still act, and remaining_ tracks what a counted body
 * owes. finishNow() tries to end the answer without waiting, and finish() completes what it
 * leaves.
 */
#include "http/response.h"

#include "http/request.h"
#include "http/stream.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace tavu::http {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      // A status not listed still gets a phrase, so the status line keeps its three parts.
      return "Status";
  }
}

// The old entries are erased before the new one is copied, so neither argument may view into this
// response's own headers.
void Response::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  addHeader(name, value);
}

void Response::addHeader(std::string_view name, std::string_view value) {
  if (headers_.empty()) headers_.reserve(8);  // what a file's answer carries, without regrowing
  headers_.emplace_back(std::string(name), std::string(value));
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](auto& h) { return iequals(h.first, name); });
}

std::optional<std::string> Response::header(std::string_view name) const {
  // The first match wins, and the caller gets a copy that later header changes do not touch.
  for (auto& [n, v] : headers_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

namespace {

// The Date header's value, made once a second per thread: every answer carries it.
std::string_view currentDate() {
  // -1 makes a thread's first call format the date. The returned view points into text, so it must
  // be copied before a later call rewrites it; appendHead() does so at once.
  thread_local time_t second = -1;
  thread_local std::string text;
  const time_t now = time(nullptr);
  if (now != second) {
    text.clear();
    appendHttpDate(text, now);
    second = now;
  }
  return text;
}

void appendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion fits. to_chars writes no terminator,
  // hence the append up to r.ptr.
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

}  // namespace

void Response::appendHead(std::string& h, uint64_t length) const {
  h += "HTTP/1.1 ";
  appendNumber(h, static_cast<uint64_t>(status_));
  h += ' ';
  h += reasonPhrase(status_);
  h += "\r\n";
  for (auto& [n, v] : headers_) {
    h += n;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  h += "Date: ";
  h += currentDate();
  h += "\r\n";
  // A HEAD answer announces the framing its GET would have.
  if (bodyAllowed(status_)) {
    // Uses the length passed in, not remaining_, which is 0 for a HEAD answer.
    if (framing_ == Framing::Length) {
      h += "Content-Length: ";
      appendNumber(h, length);
      h += "\r\n";
    }
    if (framing_ == Framing::Chunked) h += "Transfer-Encoding: chunked\r\n";
  }
  // Read once, while the head is built: a closeAfter() or abort() after the commit still closes
  // the connection but is no longer announced here.
  if (!keepAlive_) h += "Connection: close\r\n";
  h += "\r\n";
}

void Response::commit(Framing framing, uint64_t length) {
  framing_ = framing;
  phase_ = Phase::Body;
  // Stays 0 when no body goes on the wire, so finish() does not take a HEAD answer for one that
  // fell short.
  remaining_ = framing == Framing::Length && bodyOnWire() ? length : 0;
  // A body small enough to be copied behind the head gets its room with the head's.
  size_t room = 256;
  // The 4 covers ": " and the line end: "Content-Type" with "text/html" takes 12 + 9 + 4 = 25
  // bytes.
  for (auto& [n, v] : headers_) room += n.size() + v.size() + 4;
  if (remaining_ > 0 && remaining_ <= kCoalesceLimit) room += static_cast<size_t>(remaining_);
  pending_.clear();
  pending_.reserve(room);
  appendHead(pending_, length);
}

// Refuses a piece whole instead of cutting it: with 10 bytes owed, a piece of 4 leaves 6, and a
// following piece of 7 returns false with 6 still owed. Callers ask before they append, so
// pending_ never exceeds the announced length.
bool Response::takeLength(uint64_t len) {
  if (framing_ != Framing::Length) return true;
  if (len > remaining_) return false;
  remaining_ -= len;
  return true;
}

void Response::abort() {
  keepAlive_ = false;
  // Going straight to Done makes finish() skip both the last chunk and the shortfall check; bytes
  // already pending still go out.
  if (phase_ == Phase::Body) phase_ = Phase::Done;
}

asio::awaitable<bool> Response::write(std::string_view data) {
  if (broken()) co_return false;
  bool ok = co_await stream_.writeAll(asio::buffer(data.data(), data.size()));
  if (!ok) breakOff();
  co_return ok;
}

asio::awaitable<bool> Response::send(std::string body) {
  if (committed()) co_return false;
  commit(Framing::Length, body.size());
  if (bodyOnWire()) pending_ += body;
  // The body went into pending_ without takeLength(), so the debt is cleared by hand.
  remaining_ = 0;
  phase_ = Phase::Done;
  auto r = co_await flush();
  co_return r;
}

asio::awaitable<bool> Response::beginBody(uint64_t length) { co_return startBody(length); }

bool Response::startBody(uint64_t length) {
  if (committed()) return false;
  commit(Framing::Length, length);
  return true;
}

asio::awaitable<bool> Response::writeBody(std::string_view data) {
  if (phase_ != Phase::Body || framing_ != Framing::Length) co_return false;
  if (!bodyOnWire()) co_return true;
  if (!takeLength(data.size())) co_return false;
  // The bytes are copied, so the caller's buffer is free again on return. True below the limit
  // means accepted, not yet sent.
  pending_.append(data);
  if (pending_.size() < kCoalesceLimit) co_return true;
  auto r = co_await flush();
  co_return r;
}

asio::awaitable<bool> Response::writeFile(int fd, off_t offset, size_t len) {
  if (phase_ != Phase::Body || framing_ != Framing::Length) co_return false;
  if (!bodyOnWire()) co_return true;
  if (!takeLength(len)) co_return false;
  if (len <= kCoalesceLimit) {
    size_t start = pending_.size();
    pending_.resize(start + len);
    size_t got = 0;
    while (got < len) {
      // pread takes its own offset, so the descriptor's file position neither matters nor moves.
      ssize_t n = ::pread(fd, pending_.data() + start + got, len - got, offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < len) {
      // The unfilled tail left in pending_ is never sent: flush() and finishNow() discard it once
      // the response is broken.
      breakOff();  // the file shrank: the promised length cannot be kept
      co_return false;
    }
    if (pending_.size() < kCoalesceLimit) co_return true;
    auto r = co_await flush();
    co_return r;
  }
  if (broken()) co_return false;
  std::string head;
  // Whatever is pending, head or earlier body bytes, goes out ahead of the file, which keeps the
  // order. The local string holds those bytes until the send ends.
  head.swap(pending_);
  bool ok =
      co_await stream_.sendHeadAndFile(asio::buffer(head.data(), head.size()), fd, offset, len);
  if (!ok) breakOff();
  co_return ok;
}

asio::awaitable<bool> Response::writeChunk(std::string_view data) {
  if (phase_ == Phase::Head) commit(http10_ ? Framing::UntilClose : Framing::Chunked, 0);
  if (phase_ != Phase::Body || framing_ == Framing::Length) co_return false;
  // An empty piece must not be framed, since a chunk of size 0 would end the body. The first call
  // has still committed the head by now.
  if (data.empty() || !bodyOnWire()) co_return true;
  if (framing_ == Framing::Chunked) {
    char size[32];
    // The size is in hexadecimal: 26 bytes give "1a".
    int n = snprintf(size, sizeof size, "%zx\r\n", data.size());
    pending_.append(size, static_cast<size_t>(n));
    pending_.append(data);
    pending_.append("\r\n");
  } else {
    pending_.append(data);
  }
  if (pending_.size() >= 256 * 1024) {
    auto r = co_await flush();
    co_return r;
  }
  co_return true;
}

asio::awaitable<bool> Response::flush() {
  if (broken()) {
    pending_.clear();
    co_return false;
  }
  if (pending_.empty()) co_return true;
  std::string out;
  // Moves the bytes into this coroutine's frame, where they stay in place during the write while
  // pending_ starts over empty.
  out.swap(pending_);
  auto r = co_await write(out);
  co_return r;
}

bool Response::finishNow() {
  // Only a counted body that is complete, or one that was done already: the other ends of
  // finish() are rare and take their coroutine.
  if (phase_ == Phase::Body && framing_ == Framing::Length && remaining_ == 0) {
    phase_ = Phase::Done;
  } else if (phase_ != Phase::Done && phase_ != Phase::Broken) {
    // The phase is left as it was, so finish() can still send an empty answer, add the last chunk
    // or detect a short body.
    return false;
  }
  if (broken()) {
    pending_.clear();
    return true;
  }
  if (pending_.empty()) return true;
  const size_t n = stream_.writeNow(asio::buffer(pending_.data(), pending_.size()));
  if (!stream_.ok()) {
    breakOff();
    pending_.clear();
    return true;
  }
  if (n == pending_.size()) {
    pending_.clear();
    return true;
  }
  // Keeps only the unsent tail: of 1000 bytes with 600 taken, 400 remain. The phase is already
  // Done, so finish() just flushes them.
  pending_.erase(0, n);
  return false;
}

asio::awaitable<bool> Response::finish() {
  if (phase_ == Phase::Head) {
    auto r = co_await send({});
    co_return r;
  }
  if (phase_ == Phase::Body) {
    phase_ = Phase::Done;
    if (framing_ == Framing::Chunked && bodyOnWire()) pending_.append("0\r\n\r\n");
    if (remaining_ > 0) {
      // The body fell short of its Content-Length: what there is goes out, then the
      // connection closes, so the client cannot take the next answer for the missing bytes.
      co_await flush();
      // Breaking off only after the flush matters, because flush() drops pending bytes once
      // broken. It also turns keepAlive() false.
      breakOff();
      co_return false;
    }
  }
  auto r = co_await flush();
  co_return r;
}

}  // namespace tavu::http
