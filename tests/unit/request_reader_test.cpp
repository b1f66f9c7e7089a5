/*
 * Drives the request reader over a scripted connection, so that every split of the bytes, every
 * way a connection ends and every deadline can be checked without a socket or a real wait. A test
 * feeds pieces to a ScriptedStream, puts one RequestReader on it and makes an IncomingRequest per
 * request, which ends before the next is made. The reader carries bytes read past one request over
 * to the next. Within a request the head comes first, then the body is read until 0 or skipped.
 * parseRequestHead, which needs no connection, gives the heads to compare with.
 */
#include "http/request_reader.h"
#include "fake_body.h"
#include "http/stream.h"
#include "http/timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tavu::http::Clock;
using tavu::http::HeadResult;
using tavu::http::IncomingRequest;
using tavu::http::IoFailure;
using tavu::http::RequestReader;
using tavu::http::Timeouts;
using tavutest::runAwait;

// A connection whose reads return the given pieces one by one and then end as told; it notes
// the read deadline each read was given and keeps what was written.
class ScriptedStream : public tavu::http::Stream {
 public:
  // The end is reported only once all pieces are used up. A piece must not be empty: it would give
  // a read of 0 bytes with no failure set.
  ScriptedStream(std::vector<std::string> pieces, IoFailure end)
      : pieces_(pieces.begin(), pieces.end()), end_(end) {}

  asio::awaitable<size_t> readSome(asio::mutable_buffer buf) override {
    // Noted before anything can return, so the list has one entry for each call, including the one
    // that only reports the end.
    deadlines.push_back(readDeadline_);
    if (!ok()) co_return 0;
    if (pieces_.empty()) {
      status_.failure = end_;
      co_return 0;
    }
    // One call never joins two pieces, so the pieces set the smallest possible number of reads. A
    // piece larger than the buffer is handed out over several calls.
    std::string& p = pieces_.front();
    size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    // Kept so that a test can see what the reader itself sends, such as the go-ahead for a body.
    written.append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}

  // An entry is empty when a read was given no deadline; the tests check for that before they look
  // at the time.
  std::vector<std::optional<Clock::time_point>> deadlines;
  std::string written;

 private:
  std::deque<std::string> pieces_;
  IoFailure end_;
};

// Gives each byte a read of its own, so the head is cut at every possible place.
std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// The results of reading heads until one is not complete, with the targets read.
struct HeadRun {
  std::vector<HeadResult> results;
  std::vector<std::string> targets;
};

asio::awaitable<HeadRun> readAll(RequestReader& reader) {
  HeadRun run;
  // The bound keeps a reader that reports complete again and again from looping for ever; the
  // scripts here hold two requests at most.
  for (int i = 0; i < 10; ++i) {
    IncomingRequest in(reader);
    HeadResult r = co_await in.readHead();
    run.results.push_back(r);
    if (r != HeadResult::complete) break;
    // The target is copied into a string because the request, and the head with it, ends with this
    // round.
    run.targets.emplace_back(in.head().target);
    // Clears up to 1024 bytes of body so that the next round starts at a head. A false result
    // means the connection cannot be used again.
    bool rest = co_await in.skipRest(1024);
    if (!rest) break;
  }
  co_return run;
}

// A complete request without a body. Placed behind other bytes, it shows that the reader found
// exactly where the request before it ended.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

// The same ending reads differently depending on what came before it. Out of time with no byte of
// a new request is idle, after "GET /a HT" it is timedOut; a close gives closed in both cases.
// Each list ends with the first result that is not complete.
TEST(RequestReader, HeadResults) {
  using R = HeadResult;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    IoFailure end;
    std::vector<R> want;
  };
  const std::vector<Case> cases = {
      {"one request", {kGet}, IoFailure::closed, {R::complete, R::closed}},
      {"byte by byte", bytewise(kGet), IoFailure::closed, {R::complete, R::closed}},
      {"pipelined", {kGet + kGet}, IoFailure::closed, {R::complete, R::complete, R::closed}},
      {"nothing, closed", {}, IoFailure::closed, {R::closed}},
      {"half a head, closed", {"GET /a HT"}, IoFailure::closed, {R::closed}},
      {"nothing in time", {}, IoFailure::timedOut, {R::idle}},
      {"idle after a request", {kGet}, IoFailure::timedOut, {R::complete, R::idle}},
      {"half a head in time", {"GET /a HT"}, IoFailure::timedOut, {R::timedOut}},
      {"broken", {"GET"}, IoFailure::error, {R::failed}},
      {"too large",
       {"GET /a HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
       IoFailure::closed,
       {R::tooLarge}},
      {"not HTTP", {"NONSENSE\r\n\r\n"}, IoFailure::closed, {R::malformed}},
      {"body skipped",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + kGet},
       IoFailure::closed,
       {R::complete, R::complete, R::closed}},
  };
  // The scripted stream notes deadlines but never waits for them, so the default times do not slow
  // the test and timedOut comes from the script.
  const Timeouts timeouts;
  for (const auto& c : cases) {
    ScriptedStream stream(c.pieces, c.end);
    RequestReader reader(stream, timeouts);
    HeadRun run = runAwait(readAll(reader));
    EXPECT_EQ(run.results, c.want) << c.name;
  }
}

// Bytes taken from the connection before the reader existed are handed to its constructor. "GET "
// and the piece from the stream have to join into one request line, with nothing lost or repeated
// between them.
TEST(RequestReader, PreReadBytesComeFirst) {
  ScriptedStream stream({"/a HTTP/1.1\r\nHost: x\r\n\r\n"}, IoFailure::closed);
  const Timeouts timeouts;
  RequestReader reader(stream, timeouts, "GET ");
  HeadRun run = runAwait(readAll(reader));
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_EQ(run.results[0], HeadResult::complete);
  EXPECT_EQ(run.targets, std::vector<std::string>{"/a"});
}

// The wait for a request is bounded by the idle time; from its first byte on, the whole head
// by the head time; the body's reads by its grace plus the time its bytes so far earned (never
// longer than the stall time), with no deadline for the whole.
TEST(RequestReader, DeadlinesOfAHead) {
  Timeouts timeouts;
  // Idle, head and grace differ, so a deadline taken from the wrong one falls outside its expected
  // window.
  timeouts.idle = std::chrono::seconds(75);
  timeouts.head = std::chrono::seconds(60);
  timeouts.stall = std::chrono::seconds(60);
  timeouts.bodyGrace = std::chrono::seconds(5);
  // Two seconds for a kilobyte is about 2 ms for a byte, which is all that the second body read
  // can have earned.
  timeouts.bodyPerKilobyte = std::chrono::seconds(2);
  const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n";
  // One byte for each read makes the deadline list line up with the bytes: the head is 48 bytes,
  // so entry 0 is the wait for the request, entries 1 to 47 the rest of the head, and 48 and 49
  // the body.
  std::vector<std::string> pieces = bytewise(post);
  pieces.push_back("o");
  pieces.push_back("k");
  ScriptedStream stream(pieces, IoFailure::closed);
  RequestReader reader(stream, timeouts);
  auto start = Clock::now();
  auto body = [&]() -> asio::awaitable<std::string> {
    IncomingRequest in(reader);
    HeadResult r = co_await in.readHead();
    EXPECT_EQ(r, HeadResult::complete);
    std::string got;
    char buf[8];
    for (;;) {
      // A read of 0 is the end of the body, whether it is whole or broken off, so done and failed
      // are checked afterwards to tell which.
      size_t n = co_await in.read(asio::buffer(buf));
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_TRUE(in.done());
    EXPECT_FALSE(in.failed());
    co_return got;
  };
  EXPECT_EQ(runAwait(body()), "ok");
  auto end = Clock::now();

  // No read follows the last body byte: the Content-Length of 2 already says that the body is
  // over.
  ASSERT_EQ(stream.deadlines.size(), post.size() + 2);
  // The reader takes its own time somewhere between start and end, so a deadline of that moment
  // plus a limit has to lie between start plus the limit and end plus the limit.
  auto within = [](Clock::time_point t, Clock::time_point lo, Clock::time_point hi) {
    return t >= lo && t <= hi;
  };
  ASSERT_TRUE(stream.deadlines[0]);
  EXPECT_TRUE(within(*stream.deadlines[0], start + timeouts.idle, end + timeouts.idle));
  for (size_t i = 1; i < post.size(); ++i) {
    ASSERT_TRUE(stream.deadlines[i]) << i;
    // One deadline for the whole head, set when its first byte came.
    EXPECT_EQ(*stream.deadlines[i], *stream.deadlines[1]) << i;
  }
  EXPECT_TRUE(within(*stream.deadlines[1], start + timeouts.head, end + timeouts.head));
  for (size_t i = post.size(); i < post.size() + 2; ++i) {
    ASSERT_TRUE(stream.deadlines[i]) << i;
    // The one byte before the second read earned it 2 ms more.
    EXPECT_TRUE(within(*stream.deadlines[i], start + timeouts.bodyGrace,
                       end + timeouts.bodyGrace + std::chrono::milliseconds(2)))
        << i;
  }
  // A grace longer than the stall time still leaves each read the stall time at most.
  timeouts.bodyGrace = std::chrono::seconds(600);
  // The head and the body are separate pieces, so the body needs a stream read of its own, and its
  // deadline is the second entry.
  ScriptedStream again({post, "ok"}, IoFailure::closed);
  RequestReader second(again, timeouts);
  auto readBody = [&]() -> asio::awaitable<size_t> {
    IncomingRequest in(second);
    co_await in.readHead();
    char buf[8];
    size_t n = co_await in.read(asio::buffer(buf));
    co_return n;
  };
  auto before = Clock::now();
  EXPECT_EQ(runAwait(readBody()), 2u);
  ASSERT_EQ(again.deadlines.size(), 2u);
  ASSERT_TRUE(again.deadlines[1]);
  // The smaller of grace and stall counts: 60 seconds here, not 600.
  EXPECT_TRUE(within(*again.deadlines[1], before + timeouts.stall, Clock::now() + timeouts.stall));
}

// The client announces that it waits for a go-ahead before it sends the body. Reading the body has
// to send that answer once, while skipping the body must not, as it would invite bytes nobody
// wants.
TEST(RequestReader, ContinueOnlyWhenTheBodyIsWanted) {
  const std::string head =
      "PUT /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  const Timeouts timeouts;
  for (bool wanted : {true, false}) {
    // The head arrives alone, so no body byte is at hand when the handler decides. The script then
    // delivers the body in both rounds, and skipRest has to get past it even when no go-ahead was
    // sent.
    ScriptedStream stream({head, "data", kGet}, IoFailure::closed);
    RequestReader reader(stream, timeouts);
    auto serve = [&]() -> asio::awaitable<std::string> {
      std::string got;
      {
        IncomingRequest in(reader);
        HeadResult r = co_await in.readHead();
        EXPECT_EQ(r, HeadResult::complete);
        EXPECT_TRUE(in.head().expectContinue);
        if (wanted) {
          char buf[16];
          size_t n = co_await in.read(asio::buffer(buf));
          got.assign(buf, n);
          // The second read finds the end of the body; it must not write the go-ahead again, which
          // the check of the written bytes would show.
          size_t more = co_await in.read(asio::buffer(buf));
          EXPECT_EQ(more, 0u);
        }
        // With the body read there is nothing left to skip; without, the 4 bytes fit in the limit.
        // The connection is kept either way.
        bool rest = co_await in.skipRest(1024);
        EXPECT_TRUE(rest);
      }
      // The next request starts clean: no go-ahead owed, no body left over.
      IncomingRequest next(reader);
      HeadResult r = co_await next.readHead();
      EXPECT_EQ(r, HeadResult::complete);
      EXPECT_FALSE(next.head().expectContinue);
      // A request without a body is done as soon as its head is read.
      EXPECT_TRUE(next.done());
      co_return got;
    };
    std::string got = runAwait(serve());
    EXPECT_EQ(got, wanted ? "data" : "");
    EXPECT_EQ(stream.written, wanted ? "HTTP/1.1 100 Continue\r\n\r\n" : "") << wanted;
  }
}

// Bytes that came before the break still reach the handler. The read then gives 0 just as at a
// proper end, so only failed tells the two apart, and a connection whose body broke is not kept.
TEST(RequestReader, BodiesThatBreak) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string body;  // what the handler gets before the break
    bool failed;
    bool keep;  // skipRest keeps the connection
  };
  const std::string chunked = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunked", {chunked, "3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"}, "abcde", false, true},
      {"cut short",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc"},
       "abc",
       true,
       false},
      {"bad chunk size", {chunked, "zz\r\nabc\r\n"}, "", true, false},
  };
  const Timeouts timeouts;
  for (const auto& c : cases) {
    ScriptedStream stream(c.pieces, IoFailure::closed);
    RequestReader reader(stream, timeouts);
    auto serve = [&]() -> asio::awaitable<void> {
      IncomingRequest in(reader);
      HeadResult r = co_await in.readHead();
      EXPECT_EQ(r, HeadResult::complete) << c.name;
      std::string got;
      // Smaller than the five decoded bytes of the first case, so a chunked body also has to
      // survive being taken in several reads.
      char buf[4];
      for (;;) {
        size_t n = co_await in.read(asio::buffer(buf));
        if (n == 0) break;
        got.append(buf, n);
      }
      EXPECT_EQ(got, c.body) << c.name;
      EXPECT_EQ(in.failed(), c.failed) << c.name;
      bool keep = co_await in.skipRest(1024);
      EXPECT_EQ(keep, c.keep) << c.name;
    };
    runAwait(serve());
  }
}

// The limit given to skipRest decides, not whether the body came: all 5000 bytes are in the
// script, yet with 1024 allowed the answer is to give up the connection.
TEST(RequestReader, TooMuchLeftOverClosesTheConnection) {
  const Timeouts timeouts;
  ScriptedStream stream(
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')},
      IoFailure::closed);
  RequestReader reader(stream, timeouts);
  auto serve = [&]() -> asio::awaitable<bool> {
    IncomingRequest in(reader);
    HeadResult r = co_await in.readHead();
    EXPECT_EQ(r, HeadResult::complete);
    bool keep = co_await in.skipRest(1024);
    co_return keep;
  };
  EXPECT_FALSE(runAwait(serve()));
}

// A head stays readable for its request's whole life however the read buffer makes room:
// while the head itself arrives, while the body behind it does, and when a request before it
// left it at the buffer's end. The bytes read past the body stay for the next request.
TEST(RequestReader, HeadsStayWhileTheBufferMakesRoom) {
  struct Case {
    std::string name;
    // Moves the head under test away from the front of the buffer; empty when the head is to come
    // first.
    std::string before;  // a whole request read and skipped first
    std::string head;
    std::string wire;  // the body as sent
    std::string body;  // as decoded
    // Decides where reads cut the bytes. With 62000, the first piece holds the whole 60055-byte
    // request before it and the first 1945 bytes of the head under test, which then has to be
    // completed from the next piece.
    size_t piece;
  };
  std::string chunks, content;
  // Each chunk carries 1000 bytes, 3e8 in hex, of one letter, and the letter changes from chunk to
  // chunk, so a lost, repeated or swapped part shows. Together they make 300000 bytes, far more
  // than any head here.
  for (int i = 0; i < 300; ++i) {
    std::string part(1000, static_cast<char>('a' + i % 26));
    chunks += "3e8\r\n" + part + "\r\n";
    content += part;
  }
  // The chunk of size 0 ends the content; the trailer field behind it has to be consumed too, or
  // the next head would start in the middle of it.
  chunks += "0\r\nX-Trailer: t\r\n\r\n";
  const std::vector<Case> cases = {
      {"a long head in small pieces", "",
       "GET /long?q=1 HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(63000, 'l') +
           "\r\nX-After: yes\r\n\r\n",
       "", "", 1000},
      {"a head behind a long body",
       "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 's'),
       "GET /behind HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nX-Two: " + std::string(3000, '2') +
           "\r\n\r\n",
       "", "", 62000},
      {"a long head behind a long head",
       "GET /skip HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(64500, 'l') + "\r\n\r\n",
       "GET /behind HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nX-Two: " + std::string(64000, '2') +
           "\r\n\r\n",
       "", "", 1000},
      {"a chunked body behind a head", "",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Keep: kept\r\n\r\n", chunks,
       content, 5000},
      {"a chunked body behind a long head", "",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Long: " +
           std::string(63000, 'l') + "\r\n\r\n",
       chunks, content, 5000},
      {"a body of known length", "",
       "PUT /p HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\nX-Keep: kept\r\n\r\n",
       std::string(70000, 'b'), std::string(70000, 'b'), 3000},
      {"a folded field", "", "GET /f HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\nX-Z: z\r\n\r\n",
       "", "", 1},
  };
  const Timeouts timeouts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.before + c.head + c.wire + kGet;
    std::vector<std::string> pieces;
    for (size_t i = 0; i < bytes.size(); i += c.piece) pieces.push_back(bytes.substr(i, c.piece));
    // The head parsed by itself, with no body and no neighbours, is what the reader's result is
    // measured against.
    const tavu::http::ParsedHead want = tavu::http::parseRequestHead(c.head);
    ASSERT_EQ(want.result, HeadResult::complete);
    ScriptedStream stream(pieces, IoFailure::closed);
    RequestReader reader(stream, timeouts);
    auto serve = [&]() -> asio::awaitable<void> {
      if (!c.before.empty()) {
        IncomingRequest first(reader);
        EXPECT_EQ(co_await first.readHead(), HeadResult::complete);
        // The limit of 1048576 bytes lies well above the 60000 to be skipped, so the request
        // before never costs the connection.
        EXPECT_TRUE(co_await first.skipRest(1 << 20));
      }
      {
        IncomingRequest in(reader);
        EXPECT_EQ(co_await in.readHead(), HeadResult::complete);
        std::string got;
        char buf[4096];
        for (;;) {
          size_t n = co_await in.read(asio::buffer(buf));
          if (n == 0) break;
          got.append(buf, n);
        }
        EXPECT_FALSE(in.failed());
        // Compared inside EXPECT_TRUE so that a failure prints two lengths instead of up to 300000
        // bytes.
        EXPECT_TRUE(got == c.body) << got.size() << " bytes of " << c.body.size();
        // The head is looked at only after the whole body has passed through the buffer. Fields
        // that still pointed at the old place of moved or overwritten bytes would differ here.
        const tavu::http::RequestHead& h = in.head();
        EXPECT_EQ(h.method, want.head.method);
        EXPECT_EQ(h.target, want.head.target);
        EXPECT_EQ(h.headers.fields(), want.head.headers.fields());
        // The trailer of a chunked body is no field of the request.
        EXPECT_FALSE(h.headers.has("X-Trailer"));
      }
      IncomingRequest next(reader);
      EXPECT_EQ(co_await next.readHead(), HeadResult::complete);
      // Reaching this target shows that the bytes behind the body were kept and none of them was
      // taken for body.
      EXPECT_EQ(next.head().target, "/a");
    };
    runAwait(serve());
  }
  // Beast joins a folded value with a space; the reader keeps that joined copy itself.
  tavu::http::ParsedHead folded =
      tavu::http::parseRequestHead("GET /f HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n");
  EXPECT_EQ(folded.head.headers.get("X-Folded"), "a b");
}

// A head already at hand is parsed without a read; only the one after it waits for bytes.
TEST(RequestReader, HeadAtHandTakesNoRead) {
  // Both requests are in one piece, so the first read brings the second head along with the first.
  ScriptedStream stream({kGet + kGet}, IoFailure::closed);
  const Timeouts timeouts;
  RequestReader reader(stream, timeouts);
  auto serve = [&]() -> asio::awaitable<void> {
    {
      IncomingRequest first(reader);
      EXPECT_EQ(co_await first.readHead(), HeadResult::complete);
    }
    EXPECT_EQ(stream.deadlines.size(), 1u);
    {
      IncomingRequest second(reader);
      // startHead is a plain call, not a coroutine: it gives a result when the bytes at hand
      // already settle the head and an empty optional when more are needed.
      EXPECT_EQ(second.startHead(), std::optional<HeadResult>(HeadResult::complete));
      EXPECT_EQ(second.head().target, "/a");
    }
    EXPECT_EQ(stream.deadlines.size(), 1u);
    IncomingRequest third(reader);
    // No bytes are left, so there is no result yet. The same request can then go on with readHead,
    // which makes the second read and meets the end of the connection.
    EXPECT_EQ(third.startHead(), std::nullopt);
    EXPECT_EQ(co_await third.readHead(), HeadResult::closed);
  };
  runAwait(serve());
}

// The head parse without a connection gives what the reader gives, whole and in pieces; the
// bytes after the head are left for the body.
TEST(RequestReader, HeadParsedFromBytesAtHand) {
  using R = HeadResult;
  struct Case {
    std::string name;
    std::string bytes;
    R want;
    // Counts the head with its closing blank line and nothing after it: for the pipelined case,
    // the length of one kGet.
    size_t used;  // when complete
  };
  const std::string post =
      "POST /u?x=1 HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
  const std::vector<Case> cases = {
      {"a head", kGet, R::complete, kGet.size()},
      {"a head and a body", post + "abc", R::complete, post.size()},
      {"pipelined", kGet + kGet, R::complete, kGet.size()},
      {"half a head", "GET /a HT", R::closed, 0},
      {"nothing", "", R::closed, 0},
      {"too large", "GET /a HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       R::tooLarge, 0},
      {"not HTTP", "NONSENSE\r\n\r\n", R::malformed, 0},
  };
  const Timeouts timeouts;
  for (const auto& c : cases) {
    // 0 stands for all bytes at once, 1 cuts at every place, and 7 gives pieces that do not line
    // up with the line ends.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      tavu::http::ParsedHead p = tavu::http::parseRequestHead(c.bytes, piece);
      EXPECT_EQ(p.result, c.want);
      std::vector<std::string> pieces;
      // A step of 0 would never advance, so the full length takes its place. Empty input runs no
      // round at all and leaves the script without pieces.
      for (size_t i = 0; i < c.bytes.size(); i += piece ? piece : c.bytes.size())
        pieces.push_back(c.bytes.substr(i, piece ? piece : c.bytes.size()));
      ScriptedStream stream(pieces, IoFailure::closed);
      RequestReader reader(stream, timeouts);
      IncomingRequest in(reader);
      // A head cut off gives closed on both sides: one runs out of bytes, the other meets the
      // scripted close.
      EXPECT_EQ(runAwait(in.readHead()), p.result);
      // Only a complete head has fields and a length worth comparing.
      if (p.result != R::complete) continue;
      EXPECT_EQ(p.used, c.used);
      EXPECT_EQ(p.head.method, in.head().method);
      EXPECT_EQ(p.head.target, in.head().target);
      EXPECT_EQ(p.head.version, in.head().version);
      EXPECT_EQ(p.head.headers.fields(), in.head().headers.fields());
      EXPECT_EQ(p.head.keepAlive, in.head().keepAlive);
      EXPECT_EQ(p.head.expectContinue, in.head().expectContinue);
    }
  }
  // The joined string is gone after this line, so the parsed head has to hold its own copy of what
  // the checks below read.
  tavu::http::ParsedHead p = tavu::http::parseRequestHead(post + "abc");
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/u?x=1");
  // The version is major times ten plus minor, so HTTP/1.0 is 10. That version keeps a connection
  // only when asked to, and this head does not ask.
  EXPECT_EQ(p.head.version, 10u);
  EXPECT_FALSE(p.head.keepAlive);
  EXPECT_TRUE(p.head.expectContinue);
  // The name was sent as Content-Length; field names are found whatever their case.
  EXPECT_EQ(p.head.headers.get("content-length"), "3");
}

}  // namespace
