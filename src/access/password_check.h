#pragma once
// The one check of an account's password, for the login form and for Basic authentication
// alike. Its time tells nothing about the stored password (its length included) nor whether
// the name is an account at all: an unknown name costs the same work as a wrong password.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <string_view>

namespace tavu {

// What one check did, for the test of its equal work.
struct PasswordWork {
  int digests = 0;      // SHA-256 digests computed
  int comparisons = 0;  // constant-time comparisons of two digests
};

// Whether `password` is the password of the account `user` in `accounts`. The guest ("") is
// no account here.
bool passwordMatches(const std::map<std::string, std::string>& accounts, std::string_view user,
                     std::string_view password, PasswordWork* work = nullptr);

// The same against the program's accounts, taking its turn in the login throttle of the
// peer's address and the name: guesses at one name from one address run one after another,
// and each failure delays the next.
boost::asio::awaitable<bool> checkPassword(std::string address, std::string user,
                                           std::string password);

// The SHA-256 digest of `salt` followed by `secret`: how a secret the server is given (a share
// link's password) is kept, so that the stored text is no password. Empty when digesting fails.
std::string saltedDigest(std::string_view salt, std::string_view secret);

// Whether two digests are the same, in a time that tells nothing of where they differ.
bool sameDigest(std::string_view a, std::string_view b);

// Whether `secret` gives `digest` with `salt`, taking its turn in the login throttle of the
// peer's address and the name `name`, as a password of an account does: guesses at a share
// link's password cost what guesses at an account's do, and count towards the same address.
boost::asio::awaitable<bool> checkSaltedSecret(std::string address, std::string name,
                                               std::string salt, std::string digest,
                                               std::string secret);

}  // namespace tavu
