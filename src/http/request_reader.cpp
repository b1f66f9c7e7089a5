#include "http/request_reader.h"

#include "http/stream.h"
#include "http/timeouts.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tavu::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Each read from the stream asks for this much.
constexpr size_t kReadSize = 64 * 1024;

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

void configure(BodyParser& p) {
  p.header_limit(RequestReader::kHeaderLimit);
  p.body_limit(boost::none);
}

enum class HeadStep { needMore, done, tooLarge, malformed };

// Offers the parser what is buffered and drops what it took.
HeadStep feedHead(BodyParser& p, beast::flat_buffer& bytes) {
  beast::error_code ec;
  size_t used = p.put(bytes.data(), ec);
  bytes.consume(used);
  if (!ec && p.is_header_done()) return HeadStep::done;
  if (ec == bhttp::error::header_limit) return HeadStep::tooLarge;
  if (ec && ec != bhttp::error::need_more) return HeadStep::malformed;
  if (bytes.size() > RequestReader::kHeaderLimit + 4096) return HeadStep::tooLarge;
  return HeadStep::needMore;
}

void takeHead(BodyParser& p, RequestHead& head) {
  auto& msg = p.get();
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  head.version = msg.version();
  head.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (auto& f : msg) head.headers.add(std::string(f.name_string()), std::string(f.value()));
  head.keepAlive = p.keep_alive();
  head.expectContinue = iequals(head.headers.get("Expect"), "100-continue");
}

}  // namespace

ParsedHead parseRequestHead(std::string_view bytes, size_t piece) {
  ParsedHead out;
  BodyParser p;
  configure(p);
  beast::flat_buffer buffer;
  if (piece == 0) piece = bytes.size();
  size_t offered = 0;
  while (offered < bytes.size()) {
    size_t n = std::min(piece, bytes.size() - offered);
    auto b = buffer.prepare(n);
    std::memcpy(b.data(), bytes.data() + offered, n);
    buffer.commit(n);
    offered += n;
    switch (feedHead(p, buffer)) {
      case HeadStep::done:
        out.result = HeadResult::complete;
        out.used = offered - buffer.size();
        takeHead(p, out.head);
        return out;
      case HeadStep::tooLarge:
        out.result = HeadResult::tooLarge;
        return out;
      case HeadStep::malformed:
        out.result = HeadResult::malformed;
        return out;
      case HeadStep::needMore:
        break;
    }
  }
  return out;
}

struct RequestReader::Buffer {
  beast::flat_buffer bytes;
};

struct IncomingRequest::Parser {
  BodyParser p;
};

RequestReader::RequestReader(Stream& stream, const Timeouts& timeouts, std::string_view preRead)
    : stream_(stream), timeouts_(timeouts), buffer_(std::make_unique<Buffer>()) {
  if (!preRead.empty()) {
    auto b = buffer_->bytes.prepare(preRead.size());
    std::memcpy(b.data(), preRead.data(), preRead.size());
    buffer_->bytes.commit(preRead.size());
  }
}

RequestReader::~RequestReader() = default;

asio::awaitable<bool> RequestReader::fill() {
  auto b = buffer_->bytes.prepare(kReadSize);
  size_t n = co_await stream_.readSome(b);
  if (n == 0) co_return false;
  buffer_->bytes.commit(n);
  co_return true;
}

IncomingRequest::IncomingRequest(RequestReader& reader)
    : reader_(reader), parser_(std::make_unique<Parser>()) {
  configure(parser_->p);
}

IncomingRequest::~IncomingRequest() = default;

asio::awaitable<HeadResult> IncomingRequest::readHead() {
  Stream& stream = reader_.stream();
  auto& bytes = reader_.buffer_->bytes;
  auto& p = parser_->p;
  const Timeouts& limits = reader_.timeouts();
  bool begun = false;
  if (bytes.size() == 0) stream.setReadDeadline(Clock::now() + limits.idle);
  HeadResult result = HeadResult::complete;
  for (;;) {
    if (bytes.size() > 0) {
      if (!begun) {
        begun = true;
        stream.setReadDeadline(Clock::now() + limits.head);
      }
      HeadStep step = feedHead(p, bytes);
      if (step == HeadStep::done) break;
      if (step == HeadStep::tooLarge) {
        result = HeadResult::tooLarge;
        break;
      }
      if (step == HeadStep::malformed) {
        result = HeadResult::malformed;
        break;
      }
    }
    bool more = co_await reader_.fill();
    if (!more) {
      switch (stream.status().failure) {
        case IoFailure::timedOut:
          result = begun ? HeadResult::timedOut : HeadResult::idle;
          break;
        case IoFailure::error:
          result = HeadResult::failed;
          break;
        default:
          result = HeadResult::closed;
          break;
      }
      break;
    }
  }
  stream.clearReadDeadline();
  if (result != HeadResult::complete) co_return result;

  takeHead(p, head_);
  if (!p.chunked() && !p.is_done()) {
    if (auto length = p.content_length()) {
      byLength_ = true;
      left_ = *length;
    }
  }
  co_return HeadResult::complete;
}

bool IncomingRequest::done() const { return byLength_ ? left_ == 0 : parser_->p.is_done(); }

asio::awaitable<size_t> IncomingRequest::read(asio::mutable_buffer out) {
  auto& p = parser_->p;
  if (failed_ || !p.is_header_done() || p.is_done()) co_return 0;
  if (head_.expectContinue && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    bool ok = co_await reader_.stream().writeAll(asio::buffer(kContinue.data(), kContinue.size()));
    if (!ok) {
      failed_ = true;
      co_return 0;
    }
  }
  if (byLength_) {
    size_t n = co_await readLength(out);
    co_return n;
  }
  auto& bytes = reader_.buffer_->bytes;
  for (;;) {
    auto& body = p.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    beast::error_code ec;
    if (bytes.size() > 0) {
      size_t used = p.put(bytes.data(), ec);
      bytes.consume(used);
      bodyBytes_ += used;
    } else if (!p.is_done()) {
      ec = bhttp::error::need_more;
    }
    size_t produced = out.size() - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (produced == 0) {
        bool more = co_await readBodyBytes({}) > 0;
        if (!more) {
          failed_ = true;
          co_return 0;
        }
        continue;
      }
    }
    if (ec) {
      failed_ = true;
      co_return 0;
    }
    if (produced > 0 || p.is_done()) co_return produced;
  }
}

// What arrived with the head first, then reads of the socket into `out` itself, never past
// the body's end: the bytes after it belong to the next request.
asio::awaitable<size_t> IncomingRequest::readLength(asio::mutable_buffer out) {
  if (left_ == 0 || out.size() == 0) co_return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
  auto& bytes = reader_.buffer_->bytes;
  size_t n = 0;
  if (bytes.size() > 0) {
    n = std::min(want, bytes.size());
    std::memcpy(out.data(), bytes.data().data(), n);
    bytes.consume(n);
  } else {
    n = co_await readBodyBytes(asio::buffer(out.data(), want));
    if (n == 0) {
      failed_ = true;
      co_return 0;
    }
  }
  left_ -= n;
  bodyBytes_ += n;
  co_return n;
}

asio::awaitable<size_t> IncomingRequest::readBodyBytes(asio::mutable_buffer out) {
  Stream& stream = reader_.stream();
  const Timeouts& limits = reader_.timeouts();
  // Only the time spent waiting for the client counts, not the time the handler took with
  // what came (a slow disk is no slow client). Bytes count once the body takes them, those
  // that came with the head included.
  auto allowed =
      limits.bodyGrace + limits.bodyPerKilobyte * static_cast<int64_t>(bodyBytes_) / 1000;
  auto left = allowed - bodyWaited_;
  if (left <= Clock::duration::zero()) left = Clock::duration(1);
  Clock::time_point start = Clock::now();
  stream.setReadDeadline(start + std::min<Clock::duration>(left, limits.stall));
  size_t n = 0;
  if (out.size() == 0) {
    size_t before = reader_.buffer_->bytes.size();
    if (co_await reader_.fill()) n = reader_.buffer_->bytes.size() - before;
  } else {
    n = co_await stream.readSome(out);
  }
  stream.clearReadDeadline();
  bodyWaited_ += Clock::now() - start;
  co_return n;
}

asio::awaitable<bool> IncomingRequest::skipRest(size_t limit) {
  // The client waits for our answer now, not for a go-ahead to send what we do not want.
  continueSent_ = true;
  size_t skipped = 0;
  char sink[16384];
  while (!done()) {
    size_t n = co_await read(asio::buffer(sink));
    if (n == 0) co_return done() && !failed_;
    skipped += n;
    if (skipped > limit) co_return false;
  }
  co_return !failed_;
}

}  // namespace tavu::http
