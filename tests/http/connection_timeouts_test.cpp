// The connection deadlines at their real values, which take a minute or more each: they run
// side by side in one test so that the whole takes as long as the longest case.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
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

struct Throttled {
  steady_clock::time_point start;
  seconds runFor;
  size_t bytes = 0;
};

size_t countBytes(char*, size_t size, size_t n, void* p) {
  static_cast<Throttled*>(p)->bytes += size * n;
  return size * n;
}

int stopAfter(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Throttled*>(p);
  return steady_clock::now() - t->start > t->runFor ? 1 : 0;
}

std::string sparseFile(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.file(name);
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) {
    if (::ftruncate(fd, size) != 0) path.clear();
    ::close(fd);
  }
  return path;
}

bool makeCertificate(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-keyout '" +
      dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(ConnectionTimeouts, RealDeadlines) {
  TempDir share;
  ASSERT_FALSE(sparseFile(share, "big.bin", off_t(256) << 20).empty());
  share.write("a.txt", "hello");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  TempDir tlsDir;
  ASSERT_TRUE(makeCertificate(tlsDir));
  std::string conf = tlsDir.write("tavu.ini", "ssl.cert = " + tlsDir.file("cert.pem") +
                                                  "\nssl.key = " + tlsDir.file("key.pem") + "\n");
  TavuServer tls({"--path=" + share.path(), "--file=" + conf});
  ASSERT_TRUE(tls.ready()) << tls.err();
  const unsigned port = s.port();

  // A head sent one byte every five seconds: cut once it is 60 s old.
  milliseconds slowHeadCut{0};
  bool slowHeadClosed = false;
  auto slowHead = [&] {
    int fd = connectLoopback(port);
    std::string head =
        "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    auto start = steady_clock::now();
    for (char c : head) {
      if (!sendAll(fd, std::string(1, c))) break;
      if (waitClosed(fd, 5000ms).closed) {
        slowHeadClosed = true;
        break;
      }
    }
    slowHeadCut = duration_cast<milliseconds>(steady_clock::now() - start);
    ::close(fd);
  };

  // A download the client throttles to 1 MB/s: still running after 95 s.
  Throttled throttled{steady_clock::now(), 95s};
  CURLcode throttledEnd = CURLE_OK;
  auto download = [&] {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tavu/shared/big.bin";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, countBytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &throttled);
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(1) << 20);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopAfter);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &throttled);
    throttled.start = steady_clock::now();
    throttledEnd = curl_easy_perform(c);
    curl_easy_cleanup(c);
  };

  // An idle keep-alive connection: alive at 70 s, closed by 80 s.
  bool idleAliveAt70 = false, idleClosed = false;
  milliseconds idleFor{0};
  auto idle = [&] {
    int fd = connectLoopback(port);
    // The server's idle time starts with its answer, so certainly after the request leaves;
    // a clock read after the send could come late on a busy machine.
    auto start = steady_clock::now();
    sendAll(fd, "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    CloseWait reply = waitClosed(fd, 1000ms);
    idleAliveAt70 = parseReply(reply.bytes).body == "hello" && !waitClosed(fd, 70s).closed;
    idleClosed = waitClosed(fd, 10s).closed;
    idleFor = duration_cast<milliseconds>(steady_clock::now() - start);
    ::close(fd);
  };

  // An upload whose body stops: dropped after 60 s without a byte. The 40 KB it sent first
  // earn it more than the stall time at the lowest body rate, so the stall is what cuts it.
  milliseconds bodyCut{0};
  bool bodyClosed = false;
  auto stalledBody = [&] {
    int fd = connectLoopback(port);
    // The router answers at once; the unread body is then skipped, which stalls. The server
    // may take the last bytes before this thread runs again, so the clock starts first.
    auto start = steady_clock::now();
    sendAll(fd,
            "PUT /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
            "boundary=b\r\nContent-Length: 100000\r\n\r\n--b\r\n" +
                std::string(40000, 'x'));
    bodyClosed = waitClosed(fd, 90s).closed;
    bodyCut = duration_cast<milliseconds>(steady_clock::now() - start);
    ::close(fd);
  };

  // A body trickled a byte every five seconds keeps moving, but far below the lowest rate:
  // dropped once its 20 s of grace are used up.
  milliseconds trickleCut{0};
  bool trickleClosed = false;
  auto trickledBody = [&] {
    int fd = connectLoopback(port);
    auto start = steady_clock::now();
    sendAll(fd, "PUT /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 12 && !trickleClosed; ++i) {
      trickleClosed = waitClosed(fd, 5000ms).closed;
      if (!trickleClosed && !sendAll(fd, "x")) trickleClosed = waitClosed(fd, 1000ms).closed;
    }
    trickleCut = duration_cast<milliseconds>(steady_clock::now() - start);
    ::close(fd);
  };

  // A client that stops reading a download: dropped after 60 s without progress.
  int unread = connectLoopback(port);
  auto unreadStart = steady_clock::now();
  sendAll(unread, "GET /tavu/shared/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");

  // The TLS port: a connection that sends nothing is closed after 30 s.
  milliseconds silentCut{0};
  bool silentClosed = false;
  auto silent = [&] {
    // The server's clock starts when it accepts, which may be before connect returns here.
    auto start = steady_clock::now();
    int fd = connectLoopback(tls.port());
    silentClosed = waitClosed(fd, 60s).closed;
    silentCut = duration_cast<milliseconds>(steady_clock::now() - start);
    ::close(fd);
  };

  std::vector<std::thread> cases;
  cases.emplace_back(slowHead);
  cases.emplace_back(download);
  cases.emplace_back(idle);
  cases.emplace_back(stalledBody);
  cases.emplace_back(trickledBody);
  cases.emplace_back(silent);

  bool unreadDropped = eventually(
      [&] { return debugLog(s).find(": writing the response timed out") != std::string::npos; },
      100s);
  auto unreadAfter = steady_clock::now() - unreadStart;
  for (auto& t : cases) t.join();
  ::close(unread);

  EXPECT_TRUE(slowHeadClosed);
  EXPECT_GE(slowHeadCut, 59s);
  EXPECT_LT(slowHeadCut, 66s);

  EXPECT_EQ(throttledEnd, CURLE_ABORTED_BY_CALLBACK);  // ended by us, not by the server
  EXPECT_GT(throttled.bytes, size_t(80) << 20);

  EXPECT_TRUE(idleAliveAt70);
  EXPECT_TRUE(idleClosed);
  EXPECT_GE(idleFor, 74s);
  EXPECT_LT(idleFor, 80s);

  EXPECT_TRUE(bodyClosed);
  EXPECT_GE(bodyCut, 59s);
  EXPECT_LT(bodyCut, 66s);

  EXPECT_TRUE(trickleClosed);
  EXPECT_GE(trickleCut, 19s);
  EXPECT_LT(trickleCut, 27s);

  EXPECT_TRUE(silentClosed);
  EXPECT_GE(silentCut, 29s);
  EXPECT_LT(silentCut, 35s);

  EXPECT_TRUE(unreadDropped) << debugLog(s);
  EXPECT_GE(unreadAfter, 59s);
  EXPECT_LT(unreadAfter, 75s);

  std::string log = debugLog(s);
  EXPECT_NE(log.find(": reading the request head timed out"), std::string::npos) << log;
  EXPECT_NE(log.find(": reading the request body timed out"), std::string::npos) << log;
  EXPECT_NE(debugLog(tls).find(": reading the first bytes timed out"), std::string::npos);
}
