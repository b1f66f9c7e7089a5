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
  const bool digested = digestOf(stored, a, work) & digestOf(password, b, work);
  if (work) ++work->comparisons;
  const bool same = a.size == b.size && CRYPTO_memcmp(a.bytes, b.bytes, a.size) == 0;
  return digested && same && known && stored.size() == password.size();
}

boost::asio::awaitable<bool> checkPassword(std::string address, std::string user,
                                           std::string password) {
  LoginThrottle::Turn turn = co_await loginThrottle().enter(std::move(address), user);
  if (!passwordMatches(authority().accounts, user, password)) {
    co_await turn.failed();
    co_return false;
  }
  co_await turn.passed();
  co_return true;
}

}  // namespace tavu
