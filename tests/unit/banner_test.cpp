/*
 * Checks the banner text and the helpers that build parts of it: the row splitters, the guest
 * warning, the site addresses and the list of local addresses. The table tests compare complete
 * strings, so one changed space or tab fails them. The helper tests pass their input as arguments,
 * while the whole-banner test writes to the process-wide settings and path table that bannerText
 * reads, so its fixture saves both and puts them back.
 */
#include "config/banner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "config/settings.h"
#include "paths/mul_path_mgr.h"

using tavu::makeSites;
using tavu::splitArray2Rows;
using tavu::splitString2Rows;

namespace {

// The break between two rows of one banner entry: row(18) is a newline, 18 spaces and a tab.
// Nothing is added before the first row.
std::string row(int indent) { return "\n" + std::string(indent, ' ') + "\t"; }

}  // namespace

// The break goes between items and not after the last one. An empty item still takes a row: {"",
// "x"} at indent 18 gives row(18) + "x".
TEST(Banner, SplitArray2Rows) {
  struct Case {
    int indent;
    std::vector<std::string> items;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {20, {}, ""},
      {20, {"/srv/a"}, "/srv/a"},
      {20, {"/srv/a", "/srv/b", "/srv/c"}, "/srv/a" + row(20) + "/srv/b" + row(20) + "/srv/c"},
      {18, {"", "x"}, row(18) + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitArray2Rows(c.indent, c.items), c.expected);
  }
}

// Only the guest's own rights count, so root with rwd gives no warning. In
// "::r:photos*:rw:old:rwd" the guest only reads "/", so just the two directories are listed,
// "/old" ahead of "/photos*" although the rule names them the other way round. A lone w is
// reported as RW.
TEST(Banner, GuestWarningWhereTheGuestMayChangeFiles) {
  const std::string advice =
      "; a rule such as \"::r\" (--rule or the rule key) lets the guest only read\n";
  const std::string head = "warning: the guest (anyone, without logging in) may change files: ";
  struct Case {
    const char* rules;  // nullptr: the built-in rules
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, head + "\"/\": RWD" + advice},
      {"::r", ""},
      {"::|root:pw:rwd", ""},
      {"::r:photos*:rw:old:rwd", head + "\"/old\": RWD, \"/photos*\": RW" + advice},
      {"::w", head + "\"/\": RW" + advice},
      {"::r|root:pw:rwd:*:rwd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules ? c.rules : "built-in");
    // A new store for each case keeps rules of the case before out of the result. With null rules
    // nothing is parsed, and the store's initial rights are what gets reported.
    tavu::Authority a;
    if (c.rules) ASSERT_TRUE(a.parseAccessRules(c.rules));
    EXPECT_EQ(tavu::guestWarningText(a), c.expected);
  }
}

// The cases fit a row width of 79 - indent - tabWidth: 79 - 18 - 8 = 53, 79 - 70 - 8 = 1, and 0 at
// indent 71, where the text comes back whole.
TEST(Banner, SplitString2Rows) {
  std::string a53(53, 'a'), b53(53, 'b');
  struct Case {
    int indent, tabWidth;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {18, 8, "", ""},
      {18, 8, "/var/log", "/var/log"},
      {18, 8, a53, a53},
      {18, 8, a53 + "c", a53 + row(18) + "c"},
      {18, 8, a53 + b53, a53 + row(18) + b53},  // a multiple of the width: no empty last row
      {18, 8, a53 + b53 + "cccc", a53 + row(18) + b53 + row(18) + "cccc"},
      {70, 8, "abc", "a" + row(70) + "b" + row(70) + "c"},
      {71, 8, "abc", "abc"},  // no room for a row: the text is not cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(splitString2Rows(c.indent, c.tabWidth, c.text), c.expected);
  }
}

TEST(Banner, MakeSites) {
  struct Case {
    unsigned port;
    bool webdav, tls;
    std::vector<std::string> addresses;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> one = {"192.168.1.5"};
  const std::vector<Case> cases = {
      {80, false, false, one, {"http://192.168.1.5"}},
      {80, true, false, one, {"http://192.168.1.5/webdav"}},
      {8080, false, false, one, {"http://192.168.1.5:8080"}},
      {8080, false, true, one, {"https://192.168.1.5:8080"}},
      {8080, true, true, one, {"https://192.168.1.5:8080/webdav"}},
      {80, false, true, one, {"https://192.168.1.5:80"}},
      {443, true, true, one, {"https://192.168.1.5:443/webdav"}},
      {80, false, false, {"10.0.0.2", "192.168.1.5"}, {"http://10.0.0.2", "http://192.168.1.5"}},
      {80, true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " webdav=" << c.webdav << " tls=" << c.tls);
    EXPECT_EQ(makeSites(c.port, c.webdav, c.tls, c.addresses), c.expected);
  }
}

// The addresses depend on the machine, so the test checks properties instead of values, and passes
// when the list is empty.
TEST(Banner, LocalIPsAreServableIPv4) {
  for (const auto& ip : tavu::getLocalIPs()) {
    SCOPED_TRACE(ip);
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1);
    uint32_t h = ntohl(a.s_addr);
    EXPECT_NE(h >> 24, 127u);
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, 0xffffffffu);
    EXPECT_NE(h >> 16, (169u << 8) | 254u);
    // Multicast: the top four bits are 1110 for first octets 224 to 239.
    EXPECT_NE(h >> 28, 0xeu);
  }
}

class BannerText : public testing::Test {
 protected:
  // Both members are full copies, so the test may overwrite the globals freely.
  void SetUp() override {
    savedSettings_ = tavu::settings();
    savedRoots_ = tavu::mulPathMgr().SubRootPaths;
  }
  // Runs after a failed check as well, so later tests in this process do not inherit the banner's
  // settings.
  void TearDown() override {
    tavu::settings() = savedSettings_;
    tavu::mulPathMgr().SubRootPaths = savedRoots_;
  }

 private:
  tavu::Settings savedSettings_;
  std::vector<std::string> savedRoots_;
};

TEST_F(BannerText, WholeBannerByteForByte) {
  const std::string stars = "*****************************************\n";
  const std::string head = "\n" + stars + "       MOLA HTTP FILE SERVER " + tavu::appVersion +
                           " \n" + "       website: " + tavu::websiteUrl + " \n" +
                           "       author: " + tavu::authorAddress + " \n" + stars + "\n";
  // Those two blocks are laid out by their own modules; the banner only places them.
  const std::string access = "- Allowed addresses: \t" + tavu::formatAllowAddresses(22) + "\n" +
                             "- Access rules: \t" + tavu::authority().formatRules(16) + "\n";
  const std::string logDir = "/var/log/" + std::string(50, 'L');  // 59 bytes: two rows

  struct Case {
    const char* name;
    uint32_t port;
    bool tls;
    std::string logDir;
    std::vector<std::string> roots;
    // Passed in by the test, so the expected text does not depend on the machine's own interfaces.
    std::vector<std::string> addresses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"defaults, one address",
       80,
       false,
       "",
       {"/srv/share"},
       {"192.168.1.5"},
       head + "- Listening port: \t80\n" + "- Shared directory: \t/srv/share\n" + access +
           "- Your websites:  \thttp://192.168.1.5\n" +
           "- Webdav addresses:  \thttp://192.168.1.5/webdav\n" + "\n\n"},
      {"tls, log directory, several roots and addresses",
       8080,
       true,
       logDir,
       {"/srv/a", "/srv/b", "/srv/c"},
       {"192.168.1.5", "10.0.0.2"},
       head + "- Listening port: \t8080\n" + "- Shared directory: \t/srv/a" + row(20) + "/srv/b" +
           row(20) + "/srv/c\n" + access + "- Log directory: \t" + logDir.substr(0, 53) + row(18) +
           logDir.substr(53) + "\n" + "- Your websites:  \thttps://192.168.1.5:8080" + row(18) +
           "https://10.0.0.2:8080\n" + "- Webdav addresses:  \thttps://192.168.1.5:8080/webdav" +
           row(21) + "https://10.0.0.2:8080/webdav\n" + "\n\n"},
      {"loopback only",
       80,
       false,
       "",
       {"/srv/share"},
       {},
       head + "- Listening port: \t80\n" + "- Shared directory: \t/srv/share\n" + access +
           "- Your websites:  \t\n" + "- Webdav addresses:  \t\n" + "\n\n"},
  };
  // Each case assigns every global value it varies, including the empty ones, so the TLS files and
  // log directory of the second case are gone in the third.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavu::Settings& s = tavu::settings();
    s.listenPort = c.port;
    s.sslCertFile = c.tls ? "cert.pem" : "";
    s.sslKeyFile = c.tls ? "key.pem" : "";
    // An empty log directory drops the whole "Log directory" line, whereas an empty address list
    // keeps its two lines with nothing after the tab.
    s.logDir = c.logDir;
    tavu::mulPathMgr().SubRootPaths = c.roots;
    EXPECT_EQ(tavu::bannerText(c.addresses), c.expected);
  }
}
