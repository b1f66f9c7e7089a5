/*
 * Checks a password or a salted secret by digesting both sides and comparing the digests in
 * constant time. The two coroutines first take a turn in the login throttle, so nothing is
 * digested before the attempt is admitted, and they end the turn before they answer.
 */
#include "access/password_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "access/authority.h"
#include "access/login_throttle.h"

namespace tavu {

namespace {

struct Digest {
  unsigned char bytes[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
};

bool digestOf(std::string_view text, Digest& out, PasswordWork* work) {
  if (work) ++work->digests;
  return EVP_Digest(text.data(), text.size(), out.bytes, &out.size, EVP_sha256(), nullptr) == 1;
}

}  // namespace

bool passwordMatches(const std::map<std::string, std::string>& accounts, std::string_view user,
                     std::string_view password, PasswordWork* work) {
  auto it = accounts.find(std::string(user));
  const bool known = it != accounts.end();
  // An unknown name is compared against an empty password all the same, and refused after.
  const std::string_view stored = known ? std::string_view(it->second) : std::string_view();
  Digest a, b;
  // The single & computes both digests even if one fails, where && could skip the second.
  const bool digested = digestOf(stored, a, work) & digestOf(password, b, work);
  if (work) ++work->comparisons;
  const bool same = sameDigest(std::string_view(reinterpret_cast<const char*>(a.bytes), a.size),
                               std::string_view(reinterpret_cast<const char*>(b.bytes), b.size));
  return digested && same && known && stored.size() == password.size();
}

std::string saltedDigest(std::string_view salt, std::string_view secret) {
  std::string text;
  text.reserve(salt.size() + secret.size());
  text.append(salt).append(secret);
  Digest d;
  if (!digestOf(text, d, nullptr)) return {};
  return std::string(reinterpret_cast<const char*>(d.bytes), d.size);
}

bool sameDigest(std::string_view a, std::string_view b) {
  // The sizes must agree first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

boost::asio::awaitable<bool> checkSaltedSecret(std::string address, std::string name,
                                               std::string salt, std::string digest,
                                               std::string secret) {
  LoginThrottle::Turn turn = co_await loginThrottle().enter(std::move(address), name);
  const std::string given = saltedDigest(salt, secret);
  // A failed digest is empty and would equal an empty stored one, so it is refused by itself.
  if (given.empty() || !sameDigest(given, digest)) {
    co_await turn.failed();
    co_return false;
  }
  co_await turn.passed();
  co_return true;
}

boost::asio::awaitable<bool> checkPassword(std::string address, std::string user,
                                           std::string password) {
  LoginThrottle::Turn turn = co_await loginThrottle().enter(std::move(address), user);
  // The accounts are read after the wait for the turn, so a password changed meanwhile counts.
  if (!passwordMatches(authority().accounts, user, password)) {
    co_await turn.failed();
    co_return false;
  }
  co_await turn.passed();
  co_return true;
}

}  // namespace tavu
