// Request bodies that would hold a connection without ever arriving: a large body announced
// to a route that takes a few short fields, a body trickled a byte at a time, and a crowd of
// such connections that fills the server, against uploads that move at an ordinary rate.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The real deadlines times 0.05: a body's grace 1 s, then 100 ms per 1000 bytes (10 KB/s at
// the least); stall 3 s.
const Env kFast = {{"TAVU_TIMEOUT_SCALE", "0.05"}};
constexpr auto kGrace = 1000ms;
constexpr auto kStall = 3000ms;

std::string head(const std::string& method, const std::string& target, const std::string& type,
                 size_t length) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Routes that take a few short fields answer a large body with 413 at once, without reading
// it, announced or chunked; the text notes keep their own, larger limit.
TEST(SlowBodies, ShortFormRoutesRefuseLargeBodiesAtOnce) {
  TempDir share;
  share.write("a.txt", "a");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string method, target;
  };
  const std::vector<Case> cases = {{"POST", "/tavu/session"},
                                   {"POST", "/tavu/newdir"},
                                   {"POST", "/tavu/rename"},
                                   {"GET", "/tavu/exist?file=/a.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    // The head alone: the body never comes.
    ASSERT_TRUE(sendAll(fd, head(c.method, c.target, kFormType, 100000) + "filepath=x"));
    CloseWait w = waitClosed(fd, 2000ms);
    ::close(fd);
    EXPECT_TRUE(w.closed);
    EXPECT_LT(w.after, 1000ms);
    HttpReply r = parseReply(w.bytes);
    EXPECT_EQ(r.status, 413) << w.bytes;
    EXPECT_EQ(r.body, R"({"error":"request body too large"})");
  }
  // Chunked, so that only reading tells its size.
  std::string chunked = "POST /tavu/newdir HTTP/1.1\r\nHost: x\r\n" + kFormType +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 5; ++i) chunked += "1000\r\n" + std::string(4096, 'a') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(parseReply(rawExchange(s.port(), chunked)).status, 413);

  // Controls: the same routes with short bodies, and a text note far beyond that size.
  EXPECT_EQ(request(s.port(), "POST", "/tavu/newdir", {kFormType}, "filepath=made").status, 201);
  EXPECT_EQ(request(s.port(), "POST", "/tavu/rename", {kFormType}, "old=/a.txt&new=b.txt").status,
            201);
  const std::string note(100000, 'x');
  HttpReply text = sendMultipart(s.port(), "POST", "/tavu/newtext",
                                 {{"filepath", "/"}, {"title", "n.txt"}, {"text", note}});
  EXPECT_EQ(text.status, 201) << text.body;
  EXPECT_EQ(readFile(share.file("n.txt")), note);
}

// A body that moves, but only a byte now and then, is dropped once its grace is used up,
// long before the stall time would end it; an upload at an ordinary rate, longer than grace
// and stall together, is not cut.
TEST(SlowBodies, TrickledBodyIsDroppedAfterItsGrace) {
  TempDir share;
  TavuServer s({"--path=" + share.path()}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();

  const std::string file(2 << 20, 'u');
  const std::string body = multipartBody({{"folder", "/"}}, FileField{"steady.bin", file});
  int steady = connectLoopback(s.port());
  ASSERT_GE(steady, 0);
  ASSERT_TRUE(sendAll(steady, head("POST", "/tavu/upload", kMultipartType, body.size())));

  int slow = connectLoopback(s.port());
  ASSERT_GE(slow, 0);
  const std::string slowBody = multipartBody({{"folder", "/"}}, FileField{"slow.bin", file});
  auto start = steady_clock::now();
  ASSERT_TRUE(sendAll(slow, head("POST", "/tavu/upload", kMultipartType, slowBody.size())));

  // 2 MB in 64 KB pieces, ten a second: about 640 KB/s for three seconds and more.
  bool slowClosed = false;
  milliseconds slowCut{0};
  size_t sent = 0, trickled = 0;
  while (sent < body.size()) {
    size_t n = std::min<size_t>(64 * 1024, body.size() - sent);
    ASSERT_TRUE(sendAll(steady, body.substr(sent, n)));
    sent += n;
    if (!slowClosed) {
      if (waitClosed(slow, 0ms).closed) {
        slowClosed = true;
        slowCut = duration_cast<milliseconds>(steady_clock::now() - start);
      } else if (sendAll(slow, slowBody.substr(trickled, 1))) {
        ++trickled;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  CloseWait done = waitClosed(steady, 5000ms);
  ::close(steady);
  HttpReply r = parseReply(done.bytes);
  EXPECT_EQ(r.status, 201) << done.bytes;
  EXPECT_EQ(readFile(share.file("steady.bin")), file);
  EXPECT_GT(duration_cast<milliseconds>(steady_clock::now() - start), kGrace + kStall);

  if (!slowClosed) {
    CloseWait w = waitClosed(slow, kStall);
    slowClosed = w.closed;
    slowCut = duration_cast<milliseconds>(steady_clock::now() - start);
  }
  ::close(slow);
  EXPECT_TRUE(slowClosed);
  EXPECT_GE(slowCut, kGrace - 100ms);
  EXPECT_LT(slowCut, kStall) << "only the stall time ended the trickle";
  EXPECT_NE(debugLog(s).find(": reading the request body timed out"), std::string::npos)
      << debugLog(s);
  EXPECT_FALSE(::access(share.file("slow.bin").c_str(), F_OK) == 0);
}

// With every connection the server may hold taken by slow uploads from two addresses, a
// client from a third address is still served: the address holding the most gives up its
// least active connection. A newcomer from one of the crowd's own addresses takes nothing.
TEST(SlowBodies, FullServerMakesRoomForOtherAddresses) {
  TempDir share;
  share.write("a.txt", "hello");
  // 256 descriptors: (256 - 64) / 2 = 96 connections in all.
  constexpr size_t kLimit = 256;
  constexpr int kTotal = 96;
  // The real deadlines: the crowd's bodies hold for their whole grace.
  TavuServer s({"--path=" + share.path()}, {}, {}, kLimit);
  ASSERT_TRUE(s.ready()) << s.err();
  std::vector<int> crowd;
  const std::string slowUpload =
      head("POST", "/tavu/upload", kMultipartType, 100000) + "--" + kBoundary + "\r\n";
  for (int i = 0; i < kTotal; ++i) {
    int fd = connectFrom(i % 2 ? "127.0.0.2" : "127.0.0.1", s.port());
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, slowUpload));
    crowd.push_back(fd);
  }
  // Every one of them is held.
  std::this_thread::sleep_for(300ms);
  for (int fd : crowd) ASSERT_FALSE(waitClosed(fd, 0ms).closed);

  // A third address is served, on a connection it keeps.
  int other = connectFrom("127.0.0.3", s.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendAll(other, "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  CloseWait got = waitClosed(other, 1000ms);
  HttpReply r = parseReply(got.bytes);
  EXPECT_EQ(r.status, 200) << got.bytes;
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(got.closed);
  // One of the crowd went for it.
  size_t gone = 0;
  EXPECT_TRUE(eventually([&] {
    gone = 0;
    for (int fd : crowd)
      if (waitClosed(fd, 0ms).closed) ++gone;
    return gone >= 1;
  }));
  EXPECT_EQ(gone, 1u);

  // Control: the crowd's own address gets no place of another.
  int more = connectFrom("127.0.0.1", s.port());
  CloseWait busy = waitClosed(more, 2000ms);
  ::close(more);
  EXPECT_EQ(parseReply(busy.bytes).status, 503) << busy.bytes;
  size_t goneAfter = 0;
  for (int fd : crowd)
    if (waitClosed(fd, 0ms).closed) ++goneAfter;
  EXPECT_EQ(goneAfter, 1u);

  ::close(other);
  for (int fd : crowd) ::close(fd);
  EXPECT_TRUE(
      eventually([&] { return request(s.port(), "GET", "/tavu/shared/a.txt").status == 200; }));
}

}  // namespace
