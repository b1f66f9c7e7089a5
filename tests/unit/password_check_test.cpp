// The one password check of the login form and of Basic authentication.
#include "access/password_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using tavu::PasswordWork;

TEST(PasswordCheck, MatchesOnlyTheAccountsOwnPassword) {
  const std::map<std::string, std::string> accounts = {{"alice", "s3cret"}, {"bob", ""}};
  struct Case {
    const char* user;
    std::string password;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alice", "s3cret", true},
      {"alice", "s3cre", false},    // a prefix
      {"alice", "s3crett", false},  // longer
      {"alice", "S3CRET", false},
      {"alice", std::string("s3cret\0", 7), false},
      {"Alice", "s3cret", false},  // names are exact
      {"carol", "s3cret", false},  // no such account
      {"carol", "", false},        // not even with the empty password unknown names get
      {"", "", false},             // the guest is no account
      {"bob", "", true},
      {"bob", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(tavu::passwordMatches(accounts, c.user, c.password), c.ok);
  }
}

// A wrong password, an unknown name and the right password cost the same work: two digests
// and one constant-time comparison, whatever the lengths.
TEST(PasswordCheck, UnknownNamesCostTheSameWork) {
  const std::map<std::string, std::string> accounts = {{"alice", "a long stored password"}};
  for (auto [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"alice", "a long stored password"},
                                                        {"alice", "x"},
                                                        {"alice", ""},
                                                        {"nobody", "a long stored password"},
                                                        {"nobody", ""},
                                                        {"", "x"}}) {
    SCOPED_TRACE(user + " / " + password);
    PasswordWork work;
    tavu::passwordMatches(accounts, user, password, &work);
    EXPECT_EQ(work.digests, 2);
    EXPECT_EQ(work.comparisons, 1);
  }
}

}  // namespace
