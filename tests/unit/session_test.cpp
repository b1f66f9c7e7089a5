/*
 * Checks how a request is matched to an account and to a client address. Both tests build a bare
 * GET request through one helper, pass it to whoami or clientIP and compare the answer with a
 * table. The account test depends on process-wide state: the token key and the account must be set
 * before tokens are made and checked. It removes the account at the end, while the key stays set.
 */
#include "api/session.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "access/authority.h"
#include "access/token.h"
#include "http/request.h"

namespace tavu {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

http::Request makeRequest(std::vector<std::pair<std::string, std::string>> fields,
                          const std::string& peer = "::ffff:192.168.1.7") {
  http::Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  return http::Request("GET", "/tavu/files", "/tavu/files", "", std::move(h),
                       tcp::endpoint(make_address(peer), 51000), false, nullptr);
}

TEST(Session, Whoami) {
  setTokenKey("0123456789abcdef");
  authority().accounts["root"] = "pw";
  const std::string valid = createToken("root", 30);
  // The third argument is the time of issue. A token made 3600 seconds ago for 30 minutes ran out
  // about 1800 seconds ago.
  const std::string expired = createToken("root", 30, int64_t(std::time(nullptr)) - 3600);
  // Correctly signed and still in date, so the missing account is the one reason left to refuse
  // it.
  const std::string stranger = createToken("nobody", 30);

  struct Case {
    const char* what;
    std::string cookieHeader;  // empty: no Cookie header at all
    std::string account;
    bool invalid;
  } cases[] = {
      {"no cookies", "", "", false},
      {"other cookies only", "user=root; theme=dark", "", false},
      {"empty JWT", "JWT=", "", false},
      {"valid", "user=root; JWT=" + valid, "root", false},
      {"expired", "JWT=" + expired, "", true},
      {"account unknown", "JWT=" + stranger, "", true},
      {"garbage", "JWT=abc", "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.cookieHeader.empty()) fields.emplace_back("Cookie", c.cookieHeader);
    http::Request req = makeRequest(fields);
    Identity id = whoami(req);
    EXPECT_EQ(id.account, c.account) << c.what;
    // An absent or empty JWT cookie counts as no login and leaves the flag false; a token that is
    // present but refused sets it.
    EXPECT_EQ(id.invalidToken, c.invalid) << c.what;
  }
  authority().accounts.erase("root");
}

TEST(Session, ClientIP) {
  struct Case {
    std::string peer;
    std::string realIP;  // empty: header absent
    std::string expected;
  } cases[] = {
      {"::ffff:192.168.1.7", "", "192.168.1.7"},
      {"10.1.2.3", "", "10.1.2.3"},
      {"::1", "", "::1"},
      {"fe80::1:2", "", "fe80::1:2"},
      {"::ffff:192.168.1.7", "10.0.0.9", "10.0.0.9"},
      {"::1", "10.0.0.9, 172.16.0.1", "10.0.0.9, 172.16.0.1"},
      {"::1", "[fe80::1]:80", "[fe80::1]:80"},
      // Words and line breaks cannot pass for anything but what they are.
      {"::1", "1.2.3.4 - user(root) login",
       "1.2.3.4 \\x2d \\x75\\x73e\\x72\\x28\\x72\\x6f\\x6f\\x74\\x29 "
       "\\x6c\\x6f\\x67\\x69\\x6e"},
      {"::1", "9.9.9.9\r\nx", "9.9.9.9\\x0d\\x0a\\x78"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.realIP.empty()) fields.emplace_back("X-Real-IP", c.realIP);
    http::Request req = makeRequest(fields, c.peer);
    // A header value wins over the peer address. Digits, dots, colons, brackets and the hex letter
    // e pass unchanged, while u becomes \x75 and a line feed \x0a.
    EXPECT_EQ(clientIP(req), c.expected) << c.peer << " / " << c.realIP;
  }
  // Sent but empty: the peer counts.
  http::Request req = makeRequest({{"X-Real-IP", ""}}, "::ffff:10.9.9.9");
  EXPECT_EQ(clientIP(req), "10.9.9.9");
}

}  // namespace
}  // namespace tavu
