/*
 * Drives a Response over an in-memory stream and compares the bytes that come out. run() acts as
 * the connection loop: it awaits a Script, sends an empty body if nothing was committed, calls
 * finish(), and splits the captured bytes into an Outcome. The functions sendBody, chunks and
 * counted build scripts for the three ways of producing a body. Expectations placed inside a
 * script run during io.run(), so they are settled before run() returns.
 */
#include "http/response.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "http/stream.h"

namespace {

namespace asio = boost::asio;
using tavu::http::Response;

// Collects what a response writes; after `failAfter` writes every write fails, as when the
// peer has gone.
class CaptureStream : public tavu::http::Stream {
 public:
  asio::awaitable<size_t> readSome(asio::mutable_buffer) override { co_return 0; }
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    // The count goes up on failing calls too. With failAfter 1 the first call sees 0 and passes,
    // the second sees 1 and fails, and a failing buffer adds nothing to out.
    if (writes++ >= failAfter) co_return false;
    out.append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}
  std::string out;
  int writes = 0;
  int failAfter = 1000;
};

// The head keeps the line end of its last header but not the blank line. Head and body both stay
// empty when no blank line was captured.
struct Outcome {
  std::string head;  // without the Date line
  std::string body;
  bool keepAlive = false;
  bool broken = false;
};

using Script = std::function<asio::awaitable<void>(Response&)>;

// The defaults describe a plain HTTP/1.1 GET from a peer that stays, so a test names just the
// field it changes.
struct Client {
  bool head = false;
  bool http10 = false;
  int failAfter = 1000;
};

// Runs `script`, then finish() as the connection loop does.
Outcome run(const Script& script, Client client = {}) {
  CaptureStream stream;
  stream.failAfter = client.failAfter;
  Response res(stream, client.head, true);
  if (client.http10) res.setHttp10();
  asio::io_context io;
  // The closure is a named local because the coroutine reads its captures through it. It must live
  // until io.run() has returned; a temporary closure would be gone once the coroutine is resumed.
  auto body = [&]() -> asio::awaitable<void> {
    co_await script(res);
    // A script that wrote nothing still owes an answer. This empty send yields the
    // "Content-Length: 0" head expected by the "nothing" case.
    if (!res.committed()) co_await res.send({});
    co_await res.finish();
  };
  // This only queues the coroutine. io.run() executes it on this thread and returns when no work
  // is left, so the stream and the response can be read without locking.
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  Outcome o;
  size_t end = stream.out.find("\r\n\r\n");
  // For "...Content-Length: 3\r\n\r\nabc", end + 2 keeps the header's own line end and end + 4
  // below starts the body at "abc".
  std::string head = stream.out.substr(0, end == std::string::npos ? 0 : end + 2);
  size_t date = head.find("Date: ");
  // The date differs between runs and would defeat an exact comparison. The erased span runs from
  // "Date: " through its line end, which exists even for the last header because the head keeps
  // its final "\r\n".
  if (date != std::string::npos) head.erase(date, head.find("\r\n", date) + 2 - date);
  o.head = head;
  o.body = end == std::string::npos ? std::string() : stream.out.substr(end + 4);
  o.keepAlive = res.keepAlive();
  o.broken = res.broken();
  return o;
}

// The captures are copies held by the closure. The coroutine reads them from there, so the Script
// must outlive the run, as run()'s argument does.
Script sendBody(int status, std::string body) {
  return [status, body](Response& res) -> asio::awaitable<void> {
    res.setStatus(status);
    co_await res.send(body);
  };
}

// Results of writeChunk are ignored, so a refused write shows only in the captured bytes. An abort
// comes after the last piece and before run() calls finish(), which then must not add the closing
// chunk.
Script chunks(int status, std::vector<std::string> pieces, bool abort = false) {
  return [status, pieces, abort](Response& res) -> asio::awaitable<void> {
    res.setStatus(status);
    for (const auto& p : pieces) co_await res.writeChunk(p);
    if (abort) res.abort();
  };
}

// The announced length is independent of the pieces, so a case can promise too much or too little.
Script counted(uint64_t length, std::vector<std::string> pieces) {
  return [length, pieces](Response& res) -> asio::awaitable<void> {
    co_await res.beginBody(length);
    for (const auto& p : pieces) co_await res.writeBody(p);
  };
}

TEST(Response, FramingByStatusMethodAndVersion) {
  struct Case {
    std::string what;
    Script script;
    Client client;
    std::string head;
    std::string body;
    bool keepAlive;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The pieces "ab", "" and "cde" become a 2-byte and a 3-byte chunk; the empty one is dropped,
  // since a chunk of size zero would end the body early. HEAD keeps the headers and drops the
  // body, while 100, 204 and 304 carry neither a length nor a body. HTTP/1.0 knows no chunks, so
  // there the end of the connection marks the end of the body. In "counted over", 2 + 3 exceeds 3,
  // so the second piece is refused whole.
  const std::vector<Case> cases = {
      {"send", sendBody(200, "abc"), {}, ok + "Content-Length: 3\r\n", "abc", true},
      {"send HEAD", sendBody(200, "abc"), {.head = true}, ok + "Content-Length: 3\r\n", "", true},
      {"send 204", sendBody(204, "abc"), {}, "HTTP/1.1 204 No Content\r\n", "", true},
      {"send 304", sendBody(304, "abc"), {}, "HTTP/1.1 304 Not Modified\r\n", "", true},
      {"send 100", sendBody(100, "abc"), {}, "HTTP/1.1 100 Continue\r\n", "", true},
      {"nothing",
       [](Response&) -> asio::awaitable<void> { co_return; },
       {},
       ok + "Content-Length: 0\r\n",
       "",
       true},
      {"chunks",
       chunks(200, {"ab", "", "cde"}),
       {},
       ok + "Transfer-Encoding: chunked\r\n",
       "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
       true},
      {"chunks HEAD",
       chunks(200, {"ab"}),
       {.head = true},
       ok + "Transfer-Encoding: chunked\r\n",
       "",
       true},
      {"chunks 304", chunks(304, {"ab"}), {}, "HTTP/1.1 304 Not Modified\r\n", "", true},
      {"chunks HTTP/1.0",
       chunks(200, {"ab", "cde"}),
       {.http10 = true},
       ok + "Connection: close\r\n",
       "abcde",
       false},
      {"chunks aborted",
       chunks(200, {"ab"}, true),
       {},
       ok + "Transfer-Encoding: chunked\r\n",
       "2\r\nab\r\n",
       false},
      {"counted", counted(5, {"ab", "cde"}), {}, ok + "Content-Length: 5\r\n", "abcde", true},
      {"counted HEAD",
       counted(5, {"ab", "cde"}),
       {.head = true},
       ok + "Content-Length: 5\r\n",
       "",
       true},
      // More than announced is refused; less closes the connection after what there is.
      {"counted over", counted(3, {"ab", "cde"}), {}, ok + "Content-Length: 3\r\n", "ab", false},
      {"counted short", counted(5, {"ab"}), {}, ok + "Content-Length: 5\r\n", "ab", false},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.script, c.client);
    std::string head = c.head;
    EXPECT_EQ(o.head, head) << c.what;
    EXPECT_EQ(o.body, c.body) << c.what;
    EXPECT_EQ(o.keepAlive, c.keepAlive) << c.what;
  }
}

TEST(Response, CallsOutOfOrderAreRefused) {
  // Refused calls do no harm to the finished response: the body stays "one" and the connection is
  // kept. Scripts use EXPECT macros because the ASSERT ones contain a plain return, which a
  // coroutine does not allow.
  Outcome o = run([](Response& res) -> asio::awaitable<void> {
    bool first = co_await res.send("one");
    bool second = co_await res.send("two");
    bool chunk = co_await res.writeChunk("three");
    bool begin = co_await res.beginBody(1);
    bool raw = co_await res.writeBody("x");
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(chunk);
    EXPECT_FALSE(begin);
    EXPECT_FALSE(raw);
  });
  EXPECT_EQ(o.body, "one");
  EXPECT_TRUE(o.keepAlive);

  // A counted body takes no chunks, a chunked one no counted bytes.
  run([](Response& res) -> asio::awaitable<void> {
    // One byte is announced and the refused chunk is one byte long, so the refusal comes from the
    // framing and not from the length.
    co_await res.beginBody(1);
    bool chunk = co_await res.writeChunk("x");
    EXPECT_FALSE(chunk);
  });
  run([](Response& res) -> asio::awaitable<void> {
    co_await res.writeChunk("x");
    bool raw = co_await res.writeBody("y");
    EXPECT_FALSE(raw);
    // The refused call leaves the response as it was, still in its chunked body.
    EXPECT_EQ(res.phase(), Response::Phase::Body);
    EXPECT_EQ(res.framing(), Response::Framing::Chunked);
  });
}

TEST(Response, AGonePeerBreaksTheResponse) {
  Outcome o = run(
      [](Response& res) -> asio::awaitable<void> {
        // The stream accepts one write, and both the head and the first chunk arrive, so they
        // leave together at the first flush. The chunk "cd" is still accepted because it is only
        // buffered; the failure surfaces at the second flush, and from then on writeChunk refuses.
        // The finish() in run() adds no closing chunk.
        bool a = co_await res.writeChunk("ab");
        bool f = co_await res.flush();
        bool b = co_await res.writeChunk("cd");
        bool g = co_await res.flush();
        EXPECT_TRUE(a);
        EXPECT_TRUE(f);
        EXPECT_TRUE(b);
        EXPECT_FALSE(g);
        bool c = co_await res.writeChunk("ef");
        EXPECT_FALSE(c);
      },
      {.failAfter = 1});
  EXPECT_TRUE(o.broken);
  EXPECT_FALSE(o.keepAlive);
  EXPECT_EQ(o.body, "2\r\nab\r\n");
}

TEST(Response, BodyAllowed) {
  // 100 and 199 are the ends of the informational range, which has no body, just like 204 and 304.
  for (int s : {100, 101, 199, 204, 304}) EXPECT_FALSE(tavu::http::bodyAllowed(s)) << s;
  for (int s : {200, 201, 206, 301, 400, 404, 416, 500})
    EXPECT_TRUE(tavu::http::bodyAllowed(s)) << s;
}

}  // namespace

// Every status the server answers with has its own reason phrase on the status line.
TEST(Response, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {207, "Multi-Status"},
      {304, "Not Modified"},
      {413, "Request Entity Too Large"},
      {423, "Locked"},
      {429, "Too Many Requests"},
      {503, "Service Unavailable"},
      {507, "Insufficient Storage"},
  };
  for (auto& [code, phrase] : cases) EXPECT_EQ(tavu::http::reasonPhrase(code), phrase) << code;
}
