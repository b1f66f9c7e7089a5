#include "http/request_reader.h"

#include "http/stream.h"
#include "http/timeouts.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavu::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Each read from the stream asks for this much room...
constexpr size_t kReadSize = 64 * 1024;
// ... and takes what is left at the buffer's end without moving anything, as long as it is
// at least this much.
constexpr size_t kMinRead = 4 * 1024;

// Beast's request parser (its checks of the request line and the fields, of Content-Length
// against Transfer-Encoding, its limits), keeping the head as views of the bytes it parses
// instead of copying it into a message. Beast hands a field to us once its line is whole and
// only counts it as used then, so every view lies in bytes the caller has already passed on
// as used. The body of a chunked request goes into the buffer `out` names.
class HeadParser final : public bhttp::basic_parser<true> {
 public:
  explicit HeadParser(RequestHead& head) : head_(head) {
    header_limit(RequestReader::kHeaderLimit);
    body_limit(boost::none);
  }

  // Offers [data, data + size); the views it keeps point in there.
  size_t offer(const char* data, size_t size, beast::error_code& ec) {
    inBegin_ = data;
    inEnd_ = data + size;
    return put(asio::const_buffer(data, size), ec);
  }

  // Where decoded body bytes go during the next offer.
  char* out = nullptr;
  size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    head_.method = std::string_view(method.data(), method.size());
    head_.target = std::string_view(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Fields of a chunked body's trailer come after the head: the request does not see them.
    if (is_header_done()) return;
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    // A value folded over several lines comes joined in Beast's own scratch space.
    if (v.empty() || (v.data() >= inBegin_ && v.data() + v.size() <= inEnd_))
      head_.headers.addView(n, v);
    else
      head_.headers.add(n, v);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (!out) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(body.size(), room);
    std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
  const char* inBegin_ = nullptr;
  const char* inEnd_ = nullptr;
};

enum class HeadStep { needMore, done, tooLarge, malformed };

// Offers the parser what is at hand; `used` grows by what it took.
HeadStep feedHead(HeadParser& p, const char* data, size_t size, size_t& used) {
  beast::error_code ec;
  size_t took = p.offer(data, size, ec);
  used += took;
  if (!ec && p.is_header_done()) return HeadStep::done;
  if (ec == bhttp::error::header_limit) return HeadStep::tooLarge;
  if (ec && ec != bhttp::error::need_more) return HeadStep::malformed;
  if (size - took > RequestReader::kHeaderLimit + 4096) return HeadStep::tooLarge;
  return HeadStep::needMore;
}

void finishFields(const HeadParser& p, RequestHead& head) {
  head.keepAlive = p.keep_alive();
  head.expectContinue = iequals(head.headers.get("Expect"), "100-continue");
}

}  // namespace

void RequestHead::clear() {
  method = {};
  target = {};
  version = 11;
  headers.clear();
  keepAlive = false;
  expectContinue = false;
}

void RequestHead::moveViews(const char* from, size_t size, const char* to) {
  const auto lo = reinterpret_cast<uintptr_t>(from);
  for (std::string_view* v : {&method, &target}) {
    auto at = reinterpret_cast<uintptr_t>(v->data());
    if (at >= lo && at <= lo + size) *v = std::string_view(to + (at - lo), v->size());
  }
  headers.moveViews(from, size, to);
}

ParsedHead parseRequestHead(std::string_view given, size_t piece) {
  ParsedHead out;
  out.bytes = std::make_unique_for_overwrite<char[]>(given.size());
  if (!given.empty()) std::memcpy(out.bytes.get(), given.data(), given.size());
  std::string_view bytes(out.bytes.get(), given.size());
  HeadParser p(out.head);
  if (piece == 0) piece = bytes.size();
  size_t offered = 0;
  size_t used = 0;
  while (offered < bytes.size()) {
    offered += std::min(piece, bytes.size() - offered);
    switch (feedHead(p, bytes.data() + used, offered - used, used)) {
      case HeadStep::done:
        out.result = HeadResult::complete;
        out.used = used;
        finishFields(p, out.head);
        return out;
      case HeadStep::tooLarge:
        out.result = HeadResult::tooLarge;
        out.head.clear();
        return out;
      case HeadStep::malformed:
        out.result = HeadResult::malformed;
        out.head.clear();
        return out;
      case HeadStep::needMore:
        break;
    }
  }
  out.head.clear();
  return out;
}

// The read buffer. [begin, end) is read and not parsed yet. A request's head stays in place
// from its first view on: while it is still being read it may move (the views follow it), but
// once it is whole the request and its handler hold views of it, and then nothing moves it
// until the next request starts: what follows it is read behind it, or into a fresh block while
// the old one is kept for the head.
struct RequestReader::State {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  size_t begin = 0;
  size_t end = 0;
  size_t pin = 0;      // where the current request's head begins
  size_t headEnd = 0;  // and ends, once it is whole
  bool headDone = false;
  std::unique_ptr<char[]> held;  // the block that holds the whole head, when it is not `data`
  RequestHead head;
  std::optional<HeadParser> parser;
  std::string path;

  void startRequest() {
    held.reset();
    headDone = false;
    head.clear();
    parser.emplace(head);
    if (begin == end) begin = end = 0;
    pin = begin;
  }

  void headComplete() {
    headDone = true;
    headEnd = begin;
  }

  // Room for a read at the buffer's end.
  void makeRoom() {
    if (cap - end >= kMinRead) return;
    const size_t unparsed = end - begin;
    if (headDone && !held) {
      // The head stays; what follows it moves down behind it (reads then take a little less
      // than kReadSize), or, behind a long head, to a block of its own.
      if (cap - headEnd - unparsed >= kReadSize / 2) {
        std::memmove(data.get() + headEnd, data.get() + begin, unparsed);
        begin = headEnd;
        end = begin + unparsed;
        return;
      }
      size_t size = std::max(cap, unparsed + kReadSize);
      auto block = std::make_unique_for_overwrite<char[]>(size);
      std::memcpy(block.get(), data.get() + begin, unparsed);
      held = std::move(data);
      data = std::move(block);
      cap = size;
      begin = 0;
      end = unparsed;
      return;
    }
    // Kept: a head being read (its views follow it) and what is not parsed yet, both from
    // `from` on; a whole head in a block of its own has no part here.
    const size_t from = headDone ? begin : pin;
    const size_t keep = end - from;
    const size_t viewed = headDone ? 0 : begin - from;
    std::unique_ptr<char[]> old;
    if (cap < keep + kReadSize) {
      size_t size = std::max(2 * cap, keep + kReadSize);
      old = std::exchange(data, std::make_unique_for_overwrite<char[]>(size));
      cap = size;
      if (keep > 0) std::memcpy(data.get(), old.get() + from, keep);
    } else {
      std::memmove(data.get(), data.get() + from, keep);
    }
    // The old block, if any, goes only after this: the views are compared with its addresses.
    if (viewed > 0) head.moveViews((old ? old.get() : data.get()) + from, viewed, data.get());
    begin -= from;
    end -= from;
    if (!headDone) pin = 0;
  }
};

RequestReader::RequestReader(Stream& stream, const Timeouts& timeouts, std::string_view preRead)
    : stream_(stream), timeouts_(timeouts), state_(std::make_unique<State>()) {
  if (!preRead.empty()) {
    State& s = *state_;
    s.cap = std::max(kReadSize, preRead.size());
    s.data = std::make_unique_for_overwrite<char[]>(s.cap);
    std::memcpy(s.data.get(), preRead.data(), preRead.size());
    s.end = preRead.size();
  }
}

// Defaulted here because unique_ptr needs the complete Buffer type to delete it, and the header
// only declares it.
RequestReader::~RequestReader() = default;

asio::awaitable<size_t> RequestReader::fill() {
  State& s = *state_;
  s.makeRoom();
  size_t n = co_await stream_.readSome(asio::buffer(s.data.get() + s.end, s.cap - s.end));
  s.end += n;
  co_return n;
}

IncomingRequest::IncomingRequest(RequestReader& reader) : reader_(reader), state_(*reader.state_) {
  state_.startRequest();
}

IncomingRequest::~IncomingRequest() = default;

const RequestHead& IncomingRequest::head() const { return state_.head; }
RequestHead& IncomingRequest::head() { return state_.head; }
std::string& IncomingRequest::pathRoom() { return state_.path; }

std::optional<HeadResult> IncomingRequest::startHead() {
  Stream& stream = reader_.stream();
  if (state_.begin == state_.end) {
    stream.setReadDeadline(Clock::now() + reader_.timeouts().idle);
    return std::nullopt;
  }
  return parseStep();
}

asio::mutable_buffer IncomingRequest::readRoom() {
  state_.makeRoom();
  return asio::buffer(state_.data.get() + state_.end, state_.cap - state_.end);
}

std::optional<HeadResult> IncomingRequest::afterRead(size_t n) {
  if (n == 0) {
    switch (reader_.stream().status().failure) {
      case IoFailure::timedOut:
        return finishHead(begun_ ? HeadResult::timedOut : HeadResult::idle);
      case IoFailure::error:
        return finishHead(HeadResult::failed);
      default:
        return finishHead(HeadResult::closed);
    }
  }
  state_.end += n;
  return parseStep();
}

std::optional<HeadResult> IncomingRequest::parseStep() {
  if (!begun_) {
    begun_ = true;
    reader_.stream().setReadDeadline(Clock::now() + reader_.timeouts().head);
  }
  switch (feedHead(*state_.parser, state_.data.get() + state_.begin, state_.end - state_.begin,
                   state_.begin)) {
    case HeadStep::done:
      return finishHead(HeadResult::complete);
    case HeadStep::tooLarge:
      return finishHead(HeadResult::tooLarge);
    case HeadStep::malformed:
      return finishHead(HeadResult::malformed);
    case HeadStep::needMore:
      break;
  }
  return std::nullopt;
}

std::optional<HeadResult> IncomingRequest::finishHead(HeadResult result) {
  reader_.stream().clearReadDeadline();
  if (result != HeadResult::complete) return result;
  HeadParser& p = *state_.parser;
  state_.headComplete();
  finishFields(p, state_.head);
  if (!p.chunked() && !p.is_done()) {
    if (auto length = p.content_length()) {
      byLength_ = true;
      left_ = *length;
    }
  }
  return result;
}

asio::awaitable<HeadResult> IncomingRequest::readHead() {
  std::optional<HeadResult> result = startHead();
  while (!result) {
    size_t n = co_await reader_.stream().readSome(readRoom());
    result = afterRead(n);
  }
  co_return *result;
}

bool IncomingRequest::done() const { return byLength_ ? left_ == 0 : state_.parser->is_done(); }

asio::awaitable<size_t> IncomingRequest::read(asio::mutable_buffer out) {
  HeadParser& p = *state_.parser;
  if (failed_ || !p.is_header_done() || p.is_done()) co_return 0;
  if (state_.head.expectContinue && !continueSent_) {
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
  for (;;) {
    p.out = static_cast<char*>(out.data());
    p.room = out.size();
    beast::error_code ec;
    if (state_.end > state_.begin) {
      size_t used = p.offer(state_.data.get() + state_.begin, state_.end - state_.begin, ec);
      state_.begin += used;
      bodyBytes_ += used;
    } else if (!p.is_done()) {
      ec = bhttp::error::need_more;
    }
    size_t produced = out.size() - p.room;
    p.out = nullptr;
    p.room = 0;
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
  size_t n = 0;
  if (state_.end > state_.begin) {
    n = std::min(want, state_.end - state_.begin);
    std::memcpy(out.data(), state_.data.get() + state_.begin, n);
    state_.begin += n;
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
    n = co_await reader_.fill();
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
    // A 0 can also be the regular end of a chunked body, found only by this read, so done()
    // decides.
    if (n == 0) co_return done() && !failed_;
    skipped += n;
    if (skipped > limit) co_return false;
  }
  co_return !failed_;
}

}  // namespace tavu::http
