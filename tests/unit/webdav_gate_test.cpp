// The WebDAV space's pure decisions: Basic credentials, and each method's rule of the route
// table over masks.
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/session.h"

using tavu::parseBasicAuth;

namespace {

// Whether the rule of the table's entry for the method under the prefix lets it through.
bool methodAllowed(const std::string& method, const std::string& mask,
                   const std::optional<std::string>& dest, bool elsewhere) {
  const tavu::RouteEntry* e = tavu::routeTable().find(method, "/webdav/a/b");
  EXPECT_NE(e, nullptr);
  if (!e) return false;
  EXPECT_EQ(e->pattern, "/webdav");
  EXPECT_EQ(e->rule.auth, tavu::Auth::Basic);
  if (e->rule.access == tavu::Access::Public) return true;
  return tavu::masksAllow(e->rule, method, mask, dest, elsewhere);
}

}  // namespace

// Feeds whole header values through the parser. The scheme is accepted with a capital or a small
// first letter, extra spaces around the credentials are dropped, and the decoded text splits at
// its first colon, so a password may hold one but a user name cannot.
TEST(WebdavGate, BasicCredentials) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6cHc=", true, "alice", "pw"},
      {"basic YWxpY2U6cHc=", true, "alice", "pw"},
      {"Basic   YWxpY2U6cHc=  ", true, "alice", "pw"},
      {"Basic YWxpY2U6cHc", true, "alice", "pw"},  // padding left out
      {"Basic Og==", true, "", ""},                // ":" alone: the guest
      {"Basic YTpiOmM=", true, "a", "b:c"},        // the password may hold ":"
      {"Basic YWxpY2U=", false, "", ""},           // no ":"
      {"Basic !!!!", false, "", ""},
      {"Basic YWxpY2U6cHc=x", false, "", ""},  // a lone sextet at the end
      {"Bearer YWxpY2U6cHc=", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parseBasicAuth(c.header);
    ASSERT_EQ(r.has_value(), c.ok);
    // Refused rows stop here; their empty user and password only fill the columns and are not
    // compared.
    if (!r) continue;
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
  }
}

// COPY only reads its source, so R there with RW at the destination is enough, whereas MOVE needs
// W at the source too. UNLOCK, OPTIONS and the unknown FOO pass even with an empty mask.
TEST(WebdavGate, MethodRule) {
  struct Case {
    std::string method, mask;
    // The mask at the destination; nullopt stands for a request without a usable one.
    std::optional<std::string> dest;
    // Matters for MOVE: RW to RW passes with false, fails with true, and passes again once the
    // source mask has D.
    bool elsewhere;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "R", {}, false, true},
      {"GET", "", {}, false, false},
      {"GET", "X", {}, false, false},
      {"HEAD", "W", {}, false, true},  // a pair mask of W alone still reads
      {"PROPFIND", "", {}, false, false},
      {"PUT", "R", {}, false, false},
      {"PUT", "W", {}, false, true},
      {"MKCOL", "R", {}, false, false},
      {"POST", "RW", {}, false, true},
      {"PROPPATCH", "R", {}, false, false},
      {"LOCK", "R", {}, false, false},
      {"LOCK", "RW", {}, false, true},
      {"DELETE", "RW", {}, false, false},
      {"DELETE", "RWD", {}, false, true},
      {"MOVE", "RW", std::string("RW"), false, true},
      {"MOVE", "RW", std::string("R"), false, false},
      {"MOVE", "R", std::string("RW"), false, false},
      {"MOVE", "RW", std::string("RW"), true, false},  // leaving needs D where it leaves
      {"MOVE", "RWD", std::string("RW"), true, true},
      {"MOVE", "RWD", std::string("R"), true, false},
      {"MOVE", "RW", std::nullopt, false, true},  // no usable Destination: the handler says
      {"COPY", "R", std::string("RW"), true, true},
      {"COPY", "R", std::string("R"), true, false},
      {"COPY", "", std::string("RW"), true, false},
      {"COPY", "R", std::nullopt, false, true},
      {"UNLOCK", "", {}, false, true},
      {"OPTIONS", "", {}, false, true},
      {"FOO", "", {}, false, true},
  };
  for (auto& c : cases) {
    // The dash marks a row that has no destination mask.
    SCOPED_TRACE(c.method + " " + c.mask + " " + c.dest.value_or("-"));
    EXPECT_EQ(methodAllowed(c.method, c.mask, c.dest, c.elsewhere), c.allowed);
  }
}
