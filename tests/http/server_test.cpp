// The running server: banner, listener, router answers, TLS with plain-HTTP redirects.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tavu_process.h"

using namespace tavutest;

namespace {

// What start-up writes to standard error after the banner when the guest may do everything.
const std::string kBuiltInGuestWarning =
    "warning: the guest (anyone, without logging in) may change files: \"/\": RWD; a rule such "
    "as \"::r\" (--rule or the rule key) lets the guest only read\n";

// A throwaway self-signed certificate and key in `dir`.
bool makeCertificate(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
      dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET over https with certificate checks off (the certificate is self-signed).
std::pair<long, std::string> httpsGet(unsigned port, const std::string& target) {
  CURL* c = curl_easy_init();
  std::string body;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

}  // namespace

TEST(Server, BannerAndDefaultAnswers) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  std::string out = s.out();
  std::string head =
      "\n*****************************************\n"
      "       MOLA HTTP FILE SERVER 1.10 \n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("- Listening port: \t" + std::to_string(s.port()) +
                     "\n"
                     "- Shared directory: \t" +
                     share.path() +
                     "\n"
                     "- Allowed addresses: \tAccept any addresses\n"
                     "- Access rules: \tGUEST:\n" +
                     std::string(24, ' ') +
                     "\t\"/\": RWD\n"
                     "- Your websites:  \t"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("- Log directory:"), std::string::npos);

  auto r = request(s.port(), "GET", "/no/such/route");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
}

TEST(Server, KeepAliveAndMalformedRequests) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  // Two requests on one connection: both answered.
  std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string raw = rawExchange(s.port(), two);
  size_t first = raw.find("HTTP/1.1 404");
  ASSERT_NE(first, std::string::npos) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 404", first + 1), std::string::npos) << raw;

  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
      {"NONSENSE\r\n\r\n", 400},
  };
  for (auto& c : cases) {
    auto reply = parseReply(rawExchange(s.port(), c.request));
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 40);
  }
}

TEST(Server, TlsWithPlainRedirectOnOnePort) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  std::string conf = dir.write("tavu.ini", "ssl.cert = " + dir.file("cert.pem") +
                                               "\nssl.key = " + dir.file("key.pem") + "\n");
  TavuServer s({"--path=" + dir.path(), "--file=" + conf});
  ASSERT_TRUE(s.ready()) << s.err();

  // Plain HTTP on the TLS port: 301 to the same host and raw target over https.
  std::string req =
      "GET /tavu/files?filepath=/%41 HTTP/1.1\r\nHost: host:8080\r\nConnection: close\r\n\r\n";
  auto r = parseReply(rawExchange(s.port(), req));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location").value_or(""), "https://host:8080/tavu/files?filepath=/%41");

  // Every method name counts as plain HTTP.
  for (std::string m : {"OPTIONS", "HEAD", "POST", "PUT", "DELETE", "TRACE"}) {
    auto rr = parseReply(rawExchange(
        s.port(), m + " /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(rr.status, 301) << m;
  }
  // Even a CONNECT to an authority: a target without a path goes to "/".
  auto connect = parseReply(
      rawExchange(s.port(), "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(connect.status, 301);
  EXPECT_EQ(connect.header("location").value_or(""), "https://h:443/");

  // The same port speaks TLS.
  auto [status, body] = httpsGet(s.port(), "/no/such/route");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "404 page not found");

  // A download of several send pieces arrives whole over TLS, each byte in its place.
  std::string big(700 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  dir.write("big.bin", big);
  auto [bigStatus, bigBody] = httpsGet(s.port(), "/tavu/shared/big.bin");
  EXPECT_EQ(bigStatus, 200);
  EXPECT_EQ(bigBody.size(), big.size());
  EXPECT_TRUE(bigBody == big);

  // Anything else is taken for TLS and fails the handshake without harming the server.
  std::string junk = rawExchange(s.port(), "PROPFIND / HTTP/1.1\r\nHost: h\r\n\r\n",
                                 std::chrono::milliseconds(2000));
  EXPECT_EQ(junk.find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(httpsGet(s.port(), "/").first, 200);

  EXPECT_NE(s.out().find("- Your websites:  \t"), std::string::npos);
}

TEST(Server, InvalidCertificateEndsAfterBanner) {
  TempDir dir;
  std::string cert = dir.write("cert.pem", "not a certificate\n");
  std::string key = dir.write("key.pem", "not a key\n");
  std::string conf = dir.write("tavu.ini", "ssl.cert = " + cert + "\nssl.key = " + key + "\n");
  unsigned port = freePort();
  auto r = runTavu({"--path=" + dir.path(), "--file=" + conf, "--port=" + std::to_string(port)});
  EXPECT_EQ(r.exitCode, 1);
  // After the guest's warning, the fixed line and then the TLS library's reason, which names
  // the file it could not use.
  const std::string head = kBuiltInGuestWarning + "serve on " + std::to_string(port) +
                           " fail, maybe invalide SSL?\n" + cert + ": ";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_GT(r.err.size(), head.size() + 1) << r.err;
  EXPECT_EQ(r.err.find('\n', head.size()), r.err.size() - 1) << r.err;
  EXPECT_NE(r.out.find("- Webdav addresses:  \t"), std::string::npos);
  // With TLS configured the addresses are https ones.
  EXPECT_EQ(r.out.find("\thttp://"), std::string::npos);
}

TEST(Server, PortInUse) {
  TempDir dir;
  TavuServer first({"--path=" + dir.path()});
  ASSERT_TRUE(first.ready());
  auto r = runTavu({"--path=" + dir.path(), "--port=" + std::to_string(first.port())});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "listen on " + std::to_string(first.port()) + " fail\naddress already in use\n");
  EXPECT_EQ(r.out, "");
}

// A port that another program holds on IPv6 only passes the IPv4 probe, but the listener on
// all addresses cannot be opened: the banner is out, then the process ends.
TEST(Server, PortHeldOnIPv6Only) {
  // The IPv4 probe itself can meet a client socket of a parallel test that lingers on the same
  // port number; then there is no banner, and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6";
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
      close(fd);
      GTEST_SKIP() << "no IPv6 listener";
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin6_port));
    TempDir dir;
    auto r = runTavu({"--path=" + dir.path(), "--port=" + port});
    close(fd);
    bool bannerOut = r.out.find("- Listening port: \t" + port + "\n") != std::string::npos;
    if (!bannerOut && attempt < 4) continue;
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              kBuiltInGuestWarning + "listen on " + port + " fail\naddress already in use\n");
    EXPECT_TRUE(bannerOut) << r.out;
    return;
  }
}
