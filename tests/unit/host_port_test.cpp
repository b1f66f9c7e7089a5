// Host and Origin texts: which are accepted, and which origins are the request's own.
#include "http/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using tavu::http::parseHostPort;
using tavu::http::sameOrigin;

// A parsed host is lower-cased and keeps its IPv6 brackets. Port 0 means that none was given,
// which is unambiguous because host:0 is refused.
TEST(HostPort, AcceptsHostsAndPortsOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    unsigned port;
  };
  // The refused rows hold text that a URL parser could read as more than a host and port, such as
  // user info before an @, a path, a query or a fragment, or a line break that would end a header.
  const std::vector<Case> cases = {
      {"example.org", true, "example.org", 0},
      {"Example.ORG:8080", true, "example.org", 8080},
      {"192.168.1.5:25007", true, "192.168.1.5", 25007},
      {"[::1]:443", true, "[::1]", 443},
      {"[FE80::1]", true, "[fe80::1]", 0},
      {"my_host-1.lan~", true, "my_host-1.lan~", 0},
      {"", false, "", 0},
      {":80", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:123456", false, "", 0},
      {"host:8o", false, "", 0},
      {"host:80:81", false, "", 0},
      {"trusted@evil.example", false, "", 0},
      {"evil.example/foo?", false, "", 0},
      {"evil.example?x", false, "", 0},
      {"evil.example#x", false, "", 0},
      {"a b", false, "", 0},
      {"host\r\nX: y", false, "", 0},
      {"[::1", false, "", 0},
      {"[]", false, "", 0},
      {"[::1]x", false, "", 0},
      {"[::1]:80/x", false, "", 0},
      {"[evil.example]", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = parseHostPort(c.text);
    ASSERT_EQ(hp.has_value(), c.ok);
    // A refused text has no host or port to compare.
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(HostPort, HttpsLocationKeepsPathAndQueryOnly) {
  struct Case {
    std::string host, target;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {"host:8080", "/tavu/files?filepath=/%41", "https://host:8080/tavu/files?filepath=/%41"},
      {"192.168.1.5", "/", "https://192.168.1.5/"},
      {"[::1]:8443", "/x", "https://[::1]:8443/x"},
      {"h:443", "//evil.example/x", "https://h:443//evil.example/x"},  // still a path on h
      {"127.0.0.1:25007", "http://evil.example/x", "https://127.0.0.1:25007/x"},
      {"127.0.0.1:25007", "HTTP://evil.example?q", "https://127.0.0.1:25007/?q"},
      {"127.0.0.1:25007", "http://evil.example", "https://127.0.0.1:25007/"},
      {"h:443", "h:443", "https://h:443/"},  // CONNECT's authority
      {"h", "*", "https://h/"},
      {"trusted@evil.example", "/x", std::nullopt},
      {"evil.example/foo?", "/x", std::nullopt},
      {"", "/x", std::nullopt},
      {"h:99999", "/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    EXPECT_EQ(tavu::http::httpsLocation(c.host, c.target), c.location);
  }
}

TEST(HostPort, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    std::string origin, host;
    bool secure, same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
      {"HTTP://LocalHost:8080", "localhost:8080", false, true},
      {"http://host", "host:80", false, true},  // the default port, spelt or not
      {"http://host:80", "host", false, true},
      {"https://host", "host:443", true, true},
      {"https://host:8443", "host:8443", true, true},
      {"http://host:8443", "host:8443", true, false},  // plain page, TLS server
      {"https://host:8080", "host:8080", false, false},
      {"http://other:8080", "host:8080", false, false},
      {"http://host:8081", "host:8080", false, false},
      {"http://host:8080/", "host:8080", false, false},
      {"http://user@host:8080", "host:8080", false, false},
      {"null", "host:8080", false, false},
      {"", "host:8080", false, false},
      {"http://host:8080", "", false, false},
      {"http://host:8080", "host:8080/x", false, false},
      {"http://[::1]:8080", "[::1]:8080", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.host + (c.secure ? " tls" : ""));
    EXPECT_EQ(sameOrigin(c.origin, c.host, c.secure), c.same);
  }
}
