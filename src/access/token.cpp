#include "access/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "access/authority.h"
#include "access/revoked_tokens.h"
#include "config/settings.h"
#include "text/base64.h"

namespace tavu {

namespace json = boost::json;
using text::base64url;
using text::unbase64url;

namespace {

constexpr size_t kKeySize = 16;
constexpr const char* kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Set once at start-up, read by every request afterwards.
std::string& tokenKey() {
  static std::string key;
  return key;
}

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::optional<std::string> hmac(const EVP_MD* md, std::string_view data) {
  const std::string& key = tokenKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::optional<json::object> decodeObject(std::string_view part, bool allowInvalidUtf8) {
  auto text = unbase64url(part);
  if (!text) return std::nullopt;
  json::parse_options opt;
  // Account names are bytes from the rules and may be no valid UTF-8; the serializer passes
  // such bytes through, so the parser must take them back.
  opt.allow_invalid_utf8 = allowInvalidUtf8;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec, {}, opt);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The last second a token is valid in, or nullopt when "exp" is no whole number of seconds.
// Tokens are only ever issued with whole seconds; a fraction is refused rather than rounded,
// so no spelling of a number can stretch or escape the expiry test.
std::optional<int64_t> expirySecond(const json::value& exp) {
  if (exp.is_int64()) return exp.get_int64();
  if (exp.is_uint64())
    return exp.get_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(exp.get_uint64());
  if (exp.is_double()) {
    double d = exp.get_double();
    if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return int64_t(d);
  }
  return std::nullopt;
}

struct Verified {
  std::string account;
  std::string signature;
  int64_t expiry = 0;
};

std::optional<std::string> ensureDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
  if (errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return std::nullopt;
  }
  if (errno != EEXIST) return systemError("mkdir", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("stat", dir);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  return std::nullopt;
}

std::optional<std::string> writeNewKey(int fd, const std::string& path) {
  unsigned char key[kKeySize];
  std::optional<std::string> failure;
  if (RAND_bytes(key, sizeof key) != 1) {
    failure = "no random bytes for " + path;
  } else if (::fchmod(fd, 0600) != 0) {
    failure = systemError("chmod", path);
  } else if (::write(fd, key, sizeof key) != ssize_t(sizeof key)) {
    failure = systemError("write", path);
  } else if (::fsync(fd) != 0) {
    failure = systemError("fsync", path);
  }
  ::close(fd);
  if (failure) {
    // A half-written key file would refuse every later start.
    ::unlink(path.c_str());
    return failure;
  }
  tokenKey().assign(reinterpret_cast<const char*>(key), sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return std::nullopt;
}

// Bytes of the file, up to one more than a key holds; nullopt with errno on failure.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[kKeySize + 1];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf - data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > kKeySize) break;
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<std::string> loadTokenKey(const std::string& dir) {
  if (auto failure = ensureDirectory(dir)) return failure;
  const std::string path = dir + "/token.key";
  // Another process starting at the same moment may have created the file and not yet
  // written it: give it a little time before judging the file.
  constexpr int kAttempts = 100;
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return writeNewKey(fd, path);
    if (errno != EEXIST) return systemError("create", path);
    auto data = readSmallFile(path);
    if (!data) {
      if (errno == ENOENT && attempt < kAttempts) continue;
      return systemError("read", path);
    }
    if (data->size() == kKeySize) {
      tokenKey() = std::move(*data);
      return std::nullopt;
    }
    if (data->size() < kKeySize && attempt < kAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Never replaced silently: that would end every session, and the file may be someone's
    // deliberate key.
    return path + " is not a " + std::to_string(kKeySize) + "-byte key (" +
           std::to_string(data->size()) + (data->size() > kKeySize ? "+" : "") + " bytes)";
  }
}

void setTokenKey(std::string key16) { tokenKey() = std::move(key16); }

std::string createToken(const std::string& account, int minutes, int64_t now) {
  if (tokenKey().size() != kKeySize) return {};
  try {
    const std::string acc = json::serialize(json::value(json::string(account)));
    int64_t exp = now + int64_t(minutes) * 60;
    // Two logins of one account in the same second make the same token; when an earlier one
    // was logged out, the new session ends a second later so that it is a token of its own.
    for (int attempt = 0; attempt < 60; ++attempt, ++exp) {
      std::string claims = "{\"acc\":" + acc + ",\"exp\":" + std::to_string(exp) + "}";
      std::string signingInput = base64url(kHeader) + "." + base64url(claims);
      auto mac = hmac(EVP_sha256(), signingInput);
      if (!mac) return {};
      if (revokedTokens().contains(*mac)) continue;
      return signingInput + "." + base64url(*mac);
    }
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

std::string createToken(const std::string& account, int minutes) {
  return createToken(account, minutes, int64_t(std::time(nullptr)));
}

std::string createToken(const std::string& account) {
  return createToken(account, settings().sessionTimeout);
}

namespace {

// The token's account, signature and expiry when it is well-formed, signed with our key,
// carries an expiry that has not passed and names an existing account.
std::optional<Verified> verify(std::string_view token, const Authority& authority, int64_t now) {
  if (tokenKey().size() != kKeySize) return {};
  try {
    size_t dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return {};
    size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
      return {};

    auto header = decodeObject(token.substr(0, dot1), false);
    if (!header) return {};
    const json::value* alg = header->if_contains("alg");
    if (!alg || !alg->is_string()) return {};
    const EVP_MD* md = hmacDigest(alg->get_string());
    if (!md) return {};

    auto signature = unbase64url(token.substr(dot2 + 1));
    auto expected = hmac(md, token.substr(0, dot2));
    if (!signature || !expected || signature->size() != expected->size() ||
        CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0)
      return {};

    auto claims = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), true);
    if (!claims) return {};
    // The server always sets "exp"; a token without one would never end.
    const json::value* exp = claims->if_contains("exp");
    if (!exp) return {};
    std::optional<int64_t> expiry = expirySecond(*exp);
    if (!expiry || *expiry < now) return {};
    const json::value* acc = claims->if_contains("acc");
    if (!acc || !acc->is_string()) return {};
    std::string name(acc->get_string());
    if (!authority.accounts.contains(name)) return {};
    return Verified{std::move(name), std::move(*signature), *expiry};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string getAccountFromToken(std::string_view token, const Authority& authority, int64_t now) {
  std::optional<Verified> v = verify(token, authority, now);
  if (!v || revokedTokens().contains(v->signature)) return {};
  return std::move(v->account);
}

void revokeToken(std::string_view token, const Authority& authority, int64_t now) {
  std::optional<Verified> v = verify(token, authority, now);
  if (v) revokedTokens().add(std::move(v->signature), v->expiry, now);
}

void revokeToken(std::string_view token) {
  revokeToken(token, authority(), int64_t(std::time(nullptr)));
}

std::string getAccountFromToken(std::string_view token, const Authority& authority) {
  return getAccountFromToken(token, authority, int64_t(std::time(nullptr)));
}

std::string getAccountFromToken(std::string_view token) {
  return getAccountFromToken(token, authority());
}

}  // namespace tavu
