#include "http/response.h"

#include "http/request.h"
#include "http/stream.h"

#include <unistd.h>

#include <cerrno>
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
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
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
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

std::string httpDate(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  addHeader(name, value);
}

void Response::addHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](auto& h) { return iequals(h.first, name); });
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [n, v] : headers_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string Response::headText(std::optional<uint64_t> length) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  h += reasonPhrase(status_);
  h += "\r\n";
  for (auto& [n, v] : headers_) {
    h += n;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  h += "Date: " + httpDate(time(nullptr)) + "\r\n";
  bool bodyless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
  if (length) {
    if (!bodyless) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else if (!http10_) {
    h += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive_) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

asio::awaitable<bool> Response::write(std::string_view data) {
  if (broken_) co_return false;
  bool ok = co_await stream_.writeAll(asio::buffer(data.data(), data.size()));
  if (!ok) broken_ = true;
  co_return !broken_;
}

asio::awaitable<bool> Response::send(std::string body) {
  if (committed_) co_return false;
  committed_ = true;
  finished_ = true;
  std::string out = headText(body.size());
  bool bodyless = status_ == 204 || status_ == 304;
  if (!head_ && !bodyless) out += body;
  auto r = co_await write(out);
  co_return r;
}

// The head waits in pending_ so that it leaves together with the first body bytes: one
// packet and one system call for a small file instead of two.
asio::awaitable<bool> Response::sendHead(uint64_t length) {
  if (committed_) co_return false;
  committed_ = true;
  finished_ = true;
  pending_ = headText(length);
  co_return true;
}

asio::awaitable<bool> Response::sendFile(int fd, off_t offset, size_t len) {
  if (head_ || broken_) co_return !broken_;
  if (len <= kCoalesceLimit) {
    size_t start = pending_.size();
    pending_.resize(start + len);
    size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, pending_.data() + start + got, len - got, offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < len) {
      broken_ = true;  // the file shrank: the promised length cannot be kept
      co_return false;
    }
    if (pending_.size() < kCoalesceLimit) co_return true;
    auto r = co_await flush();
    co_return r;
  }
  bool flushed = co_await flush();
  if (!flushed) co_return false;
  bool ok = co_await stream_.sendFile(fd, offset, len);
  if (!ok) broken_ = true;
  co_return !broken_;
}

asio::awaitable<bool> Response::writeRaw(std::string_view data) {
  if (head_) co_return !broken_;
  pending_.append(data);
  if (pending_.size() < kCoalesceLimit) co_return !broken_;
  auto r = co_await flush();
  co_return r;
}

asio::awaitable<bool> Response::writeChunk(std::string_view data) {
  if (!committed_) {
    committed_ = true;
    chunked_ = true;
    pending_ = headText(std::nullopt);
  }
  if (!chunked_ || finished_) co_return false;
  if (data.empty() || head_) co_return !broken_;
  if (http10_) {
    pending_.append(data);
  } else {
    char size[32];
    int n = snprintf(size, sizeof size, "%zx\r\n", data.size());
    pending_.append(size, n);
    pending_.append(data);
    pending_.append("\r\n");
  }
  if (pending_.size() >= 256 * 1024) {
    auto r = co_await flush();
    co_return r;
  }
  co_return !broken_;
}

asio::awaitable<bool> Response::flush() {
  if (pending_.empty()) co_return !broken_;
  std::string out;
  out.swap(pending_);
  auto r = co_await write(out);
  co_return r;
}

asio::awaitable<bool> Response::finish() {
  if (!committed_) {
    auto r = co_await send({});
    co_return r;
  }
  if (chunked_ && !finished_) {
    finished_ = true;
    if (!head_ && !aborted_ && !http10_) pending_.append("0\r\n\r\n");
  }
  auto r = co_await flush();
  co_return r;
}

}  // namespace tavu::http
