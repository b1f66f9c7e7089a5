// The connection layer against hostile and slow clients, with every deadline scaled down
// (TAVU_TIMEOUT_SCALE) so that a minute of the real server passes in seconds: refused
// addresses, connection limits, heads that never end, idle keep-alive, the TLS port's first
// bytes and handshake, bodies and readers that stop, the TLS close and cipher suites.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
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

// The real deadlines times 0.05: first bytes and handshake 1.5 s, head 3 s, idle 3.75 s,
// stall 3 s, TLS close 0.25 s.
const Env kFast = {{"TAVU_TIMEOUT_SCALE", "0.05"}};
constexpr auto kHead = 3000ms;
constexpr auto kIdle = 3750ms;
constexpr auto kFirstBytes = 1500ms;
constexpr auto kStall = 3000ms;

const std::string kHalfHead = "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\nX-Half: ";

bool makeCertificate(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-keyout '" +
      dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string tlsConfig(const TempDir& dir) {
  return dir.write("tavu.ini", "ssl.cert = " + dir.file("cert.pem") +
                                   "\nssl.key = " + dir.file("key.pem") + "\n");
}

// A TLS client on OpenSSL itself, to see what the server offers and how it says goodbye.
class TlsClient {
 public:
  // `ciphers` empty: the library's defaults, up to TLS 1.3; otherwise TLS 1.2 with exactly
  // those suites (at security level 0, so that only the server can refuse them).
  TlsClient(unsigned port, const std::string& ciphers = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ciphers.empty()) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, (ciphers + ":@SECLEVEL=0").c_str());
    }
    fd_ = connectLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Reads until the connection ends; true when it ended with the server's close_notify.
  bool readToOrderlyEnd(std::string& got) {
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    }
  }
  // Reads exactly one response with a Content-Length body.
  std::string readResponse() {
    std::string got;
    char buf[16384];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + len) return got;
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  std::string cipher() const { return SSL_get_cipher_name(ssl_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace

// A refused address is answered and closed as soon as it connects, before it sends anything;
// the gate's answer for it stays the same.
TEST(Connection, RefusedAddressIsClosedBeforeItSpeaks) {
  TempDir share;
  share.write("a.txt", "hello");
  TavuServer s({"--path=" + share.path(), "--allow=not(127.0.0.1)"}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();

  int fd = connectFrom("127.0.0.1", s.port());
  ASSERT_GE(fd, 0);
  CloseWait w = waitClosed(fd, 2000ms);
  ::close(fd);
  EXPECT_TRUE(w.closed);
  EXPECT_LT(w.after, 1000ms);
  HttpReply r = parseReply(w.bytes);
  EXPECT_EQ(r.status, 403) << w.bytes;
  EXPECT_EQ(r.body, "Forbidden\n");
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");

  // Another address is served as before.
  int other = connectFrom("127.0.0.2", s.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendAll(other,
                      "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\n"
                      "Connection: close\r\n\r\n"));
  CloseWait served = waitClosed(other, 5000ms);
  ::close(other);
  EXPECT_EQ(parseReply(served.bytes).body, "hello") << served.bytes;

  // On the TLS port a refused peer cannot read a plain answer: it is just closed.
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  TavuServer tls({"--path=" + share.path(), "--file=" + tlsConfig(dir), "--allow=10.0.0.1"}, kFast);
  ASSERT_TRUE(tls.ready()) << tls.err();
  int t = connectFrom("127.0.0.1", tls.port());
  ASSERT_GE(t, 0);
  CloseWait tw = waitClosed(t, 2000ms);
  ::close(t);
  EXPECT_TRUE(tw.closed);
  EXPECT_LT(tw.after, 1000ms);
  EXPECT_EQ(tw.bytes, "");
}

// Hundreds of half heads from one address take no more than its share of connections, leave
// other clients served, and are all dropped when their heads are too old.
TEST(Connection, HalfHeadsAreCappedAndDropped) {
  TempDir share;
  share.write("a.txt", "hello");
  // A head time of 9 s: long enough for hundreds of connections to open on a busy machine.
  constexpr auto kLongHead = 9000ms;
  TavuServer s({"--path=" + share.path()}, {{"TAVU_TIMEOUT_SCALE", "0.15"}});
  ASSERT_TRUE(s.ready()) << s.err();

  constexpr int kAttackers = 600;
  constexpr int kPerAddress = 256;
  std::vector<int> fds;
  auto opened = steady_clock::now();
  for (int i = 0; i < kAttackers; ++i) {
    int fd = connectFrom("127.0.0.1", s.port());
    ASSERT_GE(fd, 0) << i;
    sendAll(fd, kHalfHead);
    fds.push_back(fd);
  }
  auto started = steady_clock::now();
  ASSERT_LT(started - opened, kLongHead / 3) << "the machine is too busy for this test";

  // Another client is served at once, and the attacker's address gets 503 for more.
  HttpReply other = [&] {
    int fd = connectFrom("127.0.0.2", s.port());
    sendAll(fd, "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    CloseWait w = waitClosed(fd, 2000ms);
    ::close(fd);
    return parseReply(w.bytes);
  }();
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "hello");
  {
    int fd = connectFrom("127.0.0.1", s.port());
    CloseWait w = waitClosed(fd, 2000ms);
    ::close(fd);
    EXPECT_TRUE(w.closed);
    HttpReply busy = parseReply(w.bytes);
    EXPECT_EQ(busy.status, 503) << w.bytes;
    EXPECT_EQ(busy.body, "503 Service Unavailable");
  }

  // Those beyond the cap were answered 503 and closed at once; the others are held until
  // their heads are too old, and then closed.
  std::vector<bool> refused(fds.size(), false);
  size_t refusedCount = 0;
  // The server may still be taking the last of them off its backlog.
  eventually(
      [&] {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (refused[i]) continue;
          CloseWait w = waitClosed(fds[i], 0ms);
          if (!w.closed && w.bytes.empty()) continue;
          refused[i] = true;
          ++refusedCount;
          EXPECT_NE(w.bytes.find("HTTP/1.1 503 "), std::string::npos) << w.bytes;
        }
        return refusedCount >= size_t(kAttackers - kPerAddress);
      },
      kLongHead / 4);
  EXPECT_EQ(refusedCount, size_t(kAttackers - kPerAddress));
  EXPECT_LT(steady_clock::now() - opened, kLongHead / 2);
  int dropped = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!refused[i] && waitClosed(fds[i], kLongHead * 2).closed) ++dropped;
    ::close(fds[i]);
  }
  EXPECT_EQ(dropped, kPerAddress);
  EXPECT_GE(steady_clock::now() - started, kLongHead - 200ms);
  EXPECT_LT(steady_clock::now() - opened, kLongHead * 2);
  EXPECT_TRUE(waitForDebugLine(s, "127.0.0.1:")) << debugLog(s);
  EXPECT_NE(debugLog(s).find(": reading the request head timed out"), std::string::npos)
      << debugLog(s);

  // Once they are gone, the address is served again.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/a.txt").body, "hello");
}

// The head has one deadline for the whole: a byte now and then does not keep it alive.
TEST(Connection, SlowHeadIsCutWhenItIsOld) {
  TempDir share;
  TavuServer s({"--path=" + share.path()}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();
  int fd = connectLoopback(s.port());
  ASSERT_GE(fd, 0);
  auto start = steady_clock::now();
  std::string head = kHalfHead + std::string(100, 'a');
  bool closed = false;
  for (char c : head) {
    if (!sendAll(fd, std::string(1, c))) break;
    CloseWait w = waitClosed(fd, 250ms);
    if (w.closed) {
      closed = true;
      break;
    }
  }
  auto took = steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, kHead - 100ms);
  EXPECT_LT(took, kHead + 1500ms);
}

// A connection between requests lives until the idle time is over, then closes quietly.
TEST(Connection, IdleKeepAliveCloses) {
  TempDir share;
  share.write("a.txt", "hello");
  TavuServer s({"--path=" + share.path()}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();
  int fd = connectLoopback(s.port());
  ASSERT_GE(fd, 0);
  const std::string get = "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, get));
  CloseWait first = waitClosed(fd, kIdle / 2);
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(parseReply(first.bytes).body, "hello");
  // Still served after most of the idle time.
  ASSERT_TRUE(sendAll(fd, get));
  CloseWait second = waitClosed(fd, kIdle - 500ms);
  EXPECT_FALSE(second.closed);
  EXPECT_EQ(parseReply(second.bytes).body, "hello");
  auto start = steady_clock::now();
  CloseWait end = waitClosed(fd, kIdle * 2);
  ::close(fd);
  EXPECT_TRUE(end.closed);
  EXPECT_GE(steady_clock::now() - start, 200ms);  // counted from the last answer
  EXPECT_EQ(end.bytes, "");
  // An idle end is no failure: nothing in the debug log.
  EXPECT_EQ(debugLog(s), "");
}

// The TLS port drops connections whose first bytes, or whose handshake, never complete.
TEST(Connection, TlsPortDropsSilentAndHalfHellos) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  TavuServer s({"--path=" + dir.path(), "--file=" + tlsConfig(dir)}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string name, bytes;
    milliseconds deadline;
  };
  // A TLS record header announcing 512 bytes of ClientHello, and a part of it.
  const std::string halfHello =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, '\x5a');
  const std::vector<Case> cases = {
      {"nothing", "", kFirstBytes},
      {"one byte of a hello", "\x16", kFirstBytes},
      {"a method's first letters", "GE", kFirstBytes},
      {"half a hello", halfHello, kFirstBytes + kFirstBytes},
  };
  std::vector<int> fds;
  auto start = steady_clock::now();
  for (auto& c : cases) {
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.bytes);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    CloseWait w = waitClosed(fds[i], cases[i].deadline + 3000ms);
    ::close(fds[i]);
    auto took = steady_clock::now() - start;
    EXPECT_TRUE(w.closed) << cases[i].name;
    EXPECT_GE(took, kFirstBytes - 100ms) << cases[i].name;
    EXPECT_LT(took, cases[i].deadline + 1500ms) << cases[i].name;
  }
  std::string log = debugLog(s);
  EXPECT_NE(log.find(": reading the first bytes timed out"), std::string::npos) << log;
  EXPECT_NE(log.find(": the TLS handshake timed out"), std::string::npos) << log;

  // The port still serves.
  TlsClient c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(c.readToOrderlyEnd(got));
  EXPECT_EQ(parseReply(got).status, 404);
}

// The server ends TLS connections with close_notify: after the last answer, and when an
// idle connection's time is over.
TEST(Connection, TlsEndsWithCloseNotify) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  TavuServer s({"--path=" + dir.path(), "--file=" + tlsConfig(dir)}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();
  {
    TlsClient c(s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(c.readToOrderlyEnd(got));
    EXPECT_EQ(parseReply(got).body, "404 page not found");
  }
  {
    TlsClient c(s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.readResponse().find("404 page not found"), std::string::npos);
    auto start = steady_clock::now();
    std::string rest;
    EXPECT_TRUE(c.readToOrderlyEnd(rest));
    EXPECT_EQ(rest, "");
    EXPECT_GE(steady_clock::now() - start, kIdle - 500ms);
  }
}

// Whether this machine's TLS library can offer the TLS 1.2 suite `name` at all: a suite the
// library was built without (Debian's OpenSSL dropped the DHE suites in a point release)
// would otherwise look refused by the server.
bool clientCanOffer(const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool offered = false;
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, (name + ":@SECLEVEL=0").c_str()) == 1) {
    SSL* ssl = SSL_new(ctx);
    STACK_OF(SSL_CIPHER)* list = ssl ? SSL_get1_supported_ciphers(ssl) : nullptr;
    for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
      if (name == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i))) offered = true;
    }
    sk_SSL_CIPHER_free(list);
    SSL_free(ssl);
  }
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return offered;
}

// TLS 1.2 offers forward-secret AEAD suites only; TLS 1.3 stays as it is. Each suite is tried
// when the local library can offer it; the output names the ones it could not try.
TEST(Connection, TlsCipherSuites) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  TavuServer s({"--path=" + dir.path(), "--file=" + tlsConfig(dir)}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string ciphers;  // empty: TLS 1.3 with the library's defaults
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"AES128-SHA", false},  // static RSA, CBC, SHA-1
      {"AES256-SHA", false},
      {"AES128-GCM-SHA256", false},  // AEAD but no forward secrecy
      {"AES256-SHA256", false},
      {"ECDHE-RSA-AES128-SHA", false},  // forward secret but CBC
      {"ECDHE-RSA-AES256-SHA384", false},
      {"DHE-RSA-AES128-SHA", false},
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"DHE-RSA-AES128-GCM-SHA256", true},
      {"DHE-RSA-CHACHA20-POLY1305", true},
      {"", true},
  };
  std::vector<std::string> untried;
  int triedAccepted = 0, triedRefused = 0;
  for (auto& c : cases) {
    if (!c.ciphers.empty() && !clientCanOffer(c.ciphers)) {
      untried.push_back(c.ciphers);
      continue;
    }
    TlsClient client(s.port(), c.ciphers);
    EXPECT_EQ(client.connected(), c.accepted) << c.ciphers;
    if (client.connected() && !c.ciphers.empty()) EXPECT_EQ(client.cipher(), c.ciphers);
    ++(c.accepted ? triedAccepted : triedRefused);
  }
  if (!untried.empty()) {
    std::string names;
    for (auto& n : untried) names += (names.empty() ? "" : ", ") + n;
    std::cout << "not tried, this machine's TLS library cannot offer: " << names << "\n";
    RecordProperty("untried_suites", names);
  }
  // A library that offers none of the weak suites, or none of the strong ones, would leave the
  // table without a check on that side.
  EXPECT_GE(triedRefused, 3) << "too few weak suites could be tried";
  EXPECT_GE(triedAccepted, 3) << "too few strong suites could be tried";
}

// A body that stops moving, and a client that stops reading, are dropped after the stall
// time; a slow transfer that keeps moving is not.
TEST(Connection, StalledTransfersAreDropped) {
  TempDir share;
  // Sparse: large enough to outlast every socket buffer, without using the disk.
  const std::string big = share.file("big.bin");
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  TavuServer s({"--path=" + share.path()}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();

  // An upload whose body stops half-way.
  int up = connectLoopback(s.port());
  ASSERT_GE(up, 0);
  ASSERT_TRUE(sendAll(up, "POST /tavu/upload HTTP/1.1\r\nHost: x\r\n" + kMultipartType +
                              "\r\nContent-Length: 100000\r\n\r\n--" + kBoundary + "\r\n"));
  // A download nobody reads.
  int down = connectLoopback(s.port());
  ASSERT_GE(down, 0);
  ASSERT_TRUE(sendAll(down, "GET /tavu/shared/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  CloseWait u = waitClosed(up, kStall * 2);
  ::close(up);
  EXPECT_TRUE(u.closed);
  std::string log = debugLog(s);
  EXPECT_NE(log.find(": reading the request body timed out"), std::string::npos) << log;
  EXPECT_TRUE(eventually(
      [&] { return debugLog(s).find(": writing the response timed out") != std::string::npos; },
      kStall * 2))
      << debugLog(s);
  ::close(down);
}

// A client that reads slowly but steadily is not cut, although its socket buffer takes longer
// than the stall time to drain far enough for the next write.
TEST(Connection, SlowReaderIsNotCut) {
  TempDir share;
  const std::string big = share.file("big.bin");
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  TavuServer s({"--path=" + share.path()}, kFast);
  ASSERT_TRUE(s.ready()) << s.err();
  // A download read fast at first, so that the socket buffers grow large, and then slowly
  // but steadily, 80 KB a second, for longer than the stall and head times together: the
  // buffer then takes longer than the stall time to drain far enough for the next write.
  // A small receive buffer of a fixed size, so that what the client takes off it opens the
  // window at once (a large one waits until much is free).
  int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(slow, 0);
  int rcvbuf = 64 * 1024;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(sendAll(slow, "GET /tavu/shared/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  size_t slowBytes = 0;
  bool slowCut = false;
  auto readSome = [&](size_t most) {
    char buf[65536];
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return;
    ssize_t n = ::recv(slow, buf, std::min(most, sizeof buf), 0);
    if (n <= 0)
      slowCut = true;
    else
      slowBytes += static_cast<size_t>(n);
  };
  while (!slowCut && slowBytes < (size_t(32) << 20)) readSome(65536);
  auto start = steady_clock::now();
  size_t fastBytes = slowBytes;
  while (!slowCut && steady_clock::now() - start < kStall * 2 + 1000ms) {
    readSome(8192);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(slowCut);
  EXPECT_GT(slowBytes - fastBytes, 100000u);
  ::close(slow);

  // The client cannot tell a cut before it has read all that was buffered; the server can.
  EXPECT_EQ(debugLog(s).find("timed out"), std::string::npos) << debugLog(s);
}

// At the connections allowed in all, a newcomer from a fresh address takes the place of one
// held connection of the addresses that hold the most; one from an address that already holds
// as many as any is refused.
TEST(Connection, TotalCap) {
  if (raiseOwnDescriptorLimit() < 8600) GTEST_SKIP() << "needs 8600 descriptors";
  TempDir share;
  share.write("a.txt", "hello");
  // The real deadlines: opening thousands of connections must not outlast one.
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  constexpr int kTotal = 4096;
  std::vector<int> fds;
  for (int i = 0; i < kTotal; ++i) {
    // 128 per address, so that no address reaches its own limit.
    std::string from = "127.0.1." + std::to_string(1 + i / 128);
    int fd = connectFrom(from, s.port());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Every one of them is held (none answered yet) ...
  std::this_thread::sleep_for(300ms);
  int answered = 0;
  for (int fd : fds)
    if (waitClosed(fd, 0ms).closed) ++answered;
  EXPECT_EQ(answered, 0);
  // ... one more from a fresh address is served in the place of one of them ...
  int extra = connectFrom("127.0.2.1", s.port());
  ASSERT_TRUE(sendAll(extra, "GET /tavu/shared/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  CloseWait w = waitClosed(extra, 2000ms);
  EXPECT_EQ(parseReply(w.bytes).status, 200) << w.bytes;
  EXPECT_TRUE(eventually([&] {
    answered = 0;
    for (int fd : fds)
      if (waitClosed(fd, 0ms).closed) ++answered;
    return answered >= 1;
  }));
  EXPECT_EQ(answered, 1);
  // ... and one from an address that holds as many as any is refused.
  int busy = connectFrom("127.0.1.2", s.port());
  CloseWait b = waitClosed(busy, 2000ms);
  ::close(busy);
  EXPECT_EQ(parseReply(b.bytes).status, 503) << b.bytes;
  ::close(extra);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(
      eventually([&] { return request(s.port(), "GET", "/tavu/shared/a.txt").status == 200; }));
}

namespace {

// Reads `count` answers with a Content-Length body from a keep-alive connection (at most 10 s
// of silence); the bytes of each, in order.
std::vector<std::string> readAnswers(int fd, size_t count) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::string> answers;
  std::string got;
  while (answers.size() < count) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t cl = got.find("Content-Length: ");
      const size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + len) {
        answers.push_back(got.substr(0, end + 4 + len));
        got.erase(0, end + 4 + len);
        continue;
      }
    }
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return answers;
}

}  // namespace

// Connections that share one event loop (the server on a single core): each takes its turn
// after the others and then reads what has arrived, or waits for it; heads that come whole,
// in two pieces or two at once are all answered in full, and a head that stops half-way is
// still cut at the head's deadline.
TEST(Connection, ConnectionsSharingOneLoopAreServedAndStillTimed) {
  TempDir share;
  std::string content(4096, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  share.write("small.bin", content);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The server takes this thread's cores, and runs one loop per core.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  TavuServer s({"--path=" + share.path()}, kFast);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(s.ready()) << s.err();

  const std::string get = "GET /tavu/shared/small.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connectLoopback(s.port()));
    ASSERT_GE(fds.back(), 0);
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, another connection between
    size_t answers;
  };
  const std::vector<Case> cases = {
      {"whole", {get}, 1},
      {"in two pieces", {get.substr(0, 20), get.substr(20)}, 1},
      {"two at once", {get + get}, 2},
  };
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (size_t i = 0; i < fds.size(); ++i) {
        const int fd = fds[i];
        const int other = fds[(i + 1) % fds.size()];
        for (size_t p = 0; p < c.pieces.size(); ++p) {
          if (p > 0) {
            // Another connection is served while this one's head is half there.
            ASSERT_TRUE(sendAll(other, get));
            ASSERT_EQ(readAnswers(other, 1).size(), 1u);
          }
          ASSERT_TRUE(sendAll(fd, c.pieces[p]));
        }
        std::vector<std::string> answers = readAnswers(fd, c.answers);
        ASSERT_EQ(answers.size(), c.answers);
        for (const std::string& a : answers) {
          HttpReply r = parseReply(a);
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.body, content);
        }
      }
    }
  }
  // A head that stops half-way, after an answer on a loop that others share.
  ASSERT_TRUE(sendAll(fds[0], get));
  ASSERT_EQ(readAnswers(fds[0], 1).size(), 1u);
  ASSERT_TRUE(sendAll(fds[0], kHalfHead));
  CloseWait w = waitClosed(fds[0], kHead * 3);
  EXPECT_TRUE(w.closed);
  for (int fd : fds) ::close(fd);
}
