/*
 * Checks how version strings are ordered, when a version counts as newer than the running one, and
 * which endpoint is used. The comparison is a table run both ways round, the newer-than check
 * depends on the program's own version, and the endpoint check changes the process environment
 * step by step.
 */
#include "web/version_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages.h"

namespace {

using tavu::compareVer;

TEST(VersionCheck, CompareVer) {
  struct Case {
    std::string a, b;
    int result;
  };
  const std::vector<Case> cases = {
      {"1.11", "1.10", 1},
      {"1.10", "1.10", 0},
      {"1.9", "1.10", -1},  // minors compare as numbers
      {"2", "1.10", 1},     // one piece: minor 0
      {"1", "1.0", 0},
      {"1.11\n", "1.10", -1},  // "11\n" is not a number and reads as 0
      {"1.11.2", "1.10", -1},  // three pieces read as 0.0
      {"", "1.10", -1},
      {"", "0.0", 0},
      {"<html>404</html>", "1.10", -1},
      {"+1.+11", "1.10", 1},
      {"-1.5", "0.0", -1},
      {" 1.11", "1.10", -1},  // no trimming: " 1" is not a number
      {"1.", "1.0", 0},
      {"1.x", "1.0", 0},
      {"99999999999.0", "2147483647.0", 0},  // saturates at the 32-bit limit
      {"-99999999999", "-2147483648", 0},
      {"2147483648.1", "2147483647.0", 1},
      {"0x10.1", "0.1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVer(c.a, c.b), c.result) << "'" << c.a << "' vs '" << c.b << "'";
    // Swapping the operands must flip the sign, so a row with 0 has to be equal both ways.
    EXPECT_EQ(compareVer(c.b, c.a), -c.result) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

// These hold only while the running version orders as 1.10: at 1.11 the first line would fail.
TEST(VersionCheck, HasNewerComparesWithTheRunningVersion) {
  EXPECT_TRUE(tavu::HasNewer("1.11"));
  EXPECT_TRUE(tavu::HasNewer("2"));
  EXPECT_FALSE(tavu::HasNewer("1.10"));
  EXPECT_FALSE(tavu::HasNewer("1.9"));
  EXPECT_FALSE(tavu::HasNewer(""));
  EXPECT_FALSE(tavu::HasNewer("1.11\n"));
}

TEST(VersionCheck, EndpointFromTheEnvironment) {
  ::setenv("TAVU_VERSION_URL", "http://127.0.0.1:1/tavu/api/curver", 1);
  EXPECT_EQ(tavu::versionEndpoint(), "http://127.0.0.1:1/tavu/api/curver");
  ::setenv("TAVU_VERSION_URL", "", 1);
  EXPECT_EQ(tavu::versionEndpoint(), "");
  ::setenv("TAVU_VERSION_URL", "none", 1);
  EXPECT_EQ(tavu::versionEndpoint(), "");
  ::unsetenv("TAVU_VERSION_URL");
  // The default shows only with the variable unset, which is also how later tests find it.
  EXPECT_EQ(tavu::versionEndpoint(),
            std::string("http://") + TAVU_VERSION_HOST + "/tavu/api/curver");
}

}  // namespace
