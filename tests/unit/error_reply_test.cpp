/*
 * Runs responseError against a stream held in memory and checks the JSON body it produces.
 * replyBody awaits responseError and then finish on its own io_context, and returns what follows
 * the blank line after the headers. Plain messages are compared byte for byte. Messages with
 * quotes, control characters or pieces of JSON are parsed back and must return unchanged.
 */
#include "api/error_reply.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"

namespace {

namespace asio = boost::asio;

class CaptureStream : public tavu::http::Stream {
 public:
  asio::awaitable<size_t> readSome(asio::mutable_buffer) override { co_return 0; }
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    out.append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}
  std::string out;
};

// The body of the error reply for `message`.
std::string replyBody(std::string_view message) {
  CaptureStream stream;
  tavu::http::Response res(stream, false, true);
  tavu::http::Request req("GET", "/", "/", "", {}, {}, false, nullptr);
  asio::io_context io;
  // The coroutine reaches stream, res and req through this lambda's reference captures, so the
  // lambda and those objects must live until io.run() returns.
  auto body = [&]() -> asio::awaitable<void> {
    co_await tavu::responseError(res, req, 400, message);
    co_await res.finish();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  auto split = stream.out.find("\r\n\r\n");
  // Without a blank line the result is an empty string, which is neither an expected body nor
  // valid JSON, so the tests fail on it.
  return split == std::string::npos ? std::string() : stream.out.substr(split + 4);
}

TEST(ErrorReply, FixedMessagesAreWrittenUnchanged) {
  EXPECT_EQ(replyBody("forbidden"), "{\"error\":\"forbidden\"}");
  EXPECT_EQ(replyBody("invalid parameter"), "{\"error\":\"invalid parameter\"}");
}

TEST(ErrorReply, AnyMessageStaysValidJsonAndRoundTrips) {
  // The length 8 on the fourth entry keeps the NUL and the text after it in the message.
  const std::string cases[] = {
      "say \"no\"",
      "back\\slash",
      "line\nbreak\r\ttab",
      std::string("nul\0byte", 8),
      "\"}, \"admin\":true, \"x\":\"",
      "\x01\x1f\x7f",
  };
  for (const std::string& message : cases) {
    std::string body = replyBody(message);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    ASSERT_FALSE(ec) << body;
    ASSERT_TRUE(v.is_object()) << body;
    // Exactly one member may exist: the message that closes the string and adds `admin` must stay
    // text inside `error`.
    EXPECT_EQ(v.as_object().size(), 1u) << body;
    EXPECT_EQ(std::string(v.at("error").as_string()), message) << body;
  }
}

}  // namespace
