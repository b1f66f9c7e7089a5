/*
 * Ties requests to accounts in two ways: a token kept in a cookie, or a name and password sent
 * with the request itself. login checks the password, has a token made and hands it out in
 * cookies; later requests bring it back, and whoami turns it into an account until logout revokes
 * it. Both handlers add their cookies before they send the status. Log lines take their address
 * from clientIP, while password checks get the peer's own.
 */
#include "api/session.h"

#include <boost/asio/awaitable.hpp>

#include <ctime>
#include <optional>

#include "access/authority.h"
#include "access/password_check.h"
#include "access/revoked_tokens.h"
#include "access/token.h"
#include "api/error_reply.h"
#include "config/settings.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "log/logger.h"
#include "text/base64.h"
#include "text/text.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

constexpr const char* kTokenCookie = "JWT";
constexpr const char* kUserCookie = "user";

// Same month and day next year; 29 February becomes 1 March.
time_t oneYearLater(time_t now) {
  tm t{};
  gmtime_r(&now, &t);
  t.tm_year += 1;
  // timegm reads the fields as UTC, as gmtime_r wrote them; mktime would shift the result by the
  // local zone.
  return timegm(&t);
}

http::Cookie sessionCookie(std::string name, std::string value, time_t expires, bool httpOnly) {
  http::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = "/";
  c.expires = expires;
  c.httpOnly = httpOnly;
  // Browsers don't send a Secure cookie over plain HTTP, so without TLS the flag would lose the
  // session.
  c.secure = settings().tlsOn();
  c.sameSite = "Lax";
  return c;
}

}  // namespace

std::string getTokenFromCookies(const http::Request& req) {
  return req.cookie(kTokenCookie).value_or(std::string());
}

// Three outcomes: no cookie or an empty one gives {"", false}, the plain guest; a token that
// yields no account gives {"", true}; one that does gives the account and false.
Identity whoami(const http::Request& req) {
  std::string token = getTokenFromCookies(req);
  if (token.empty()) return {};
  std::string account = getAccountFromToken(token);
  if (account.empty()) return {"", true};
  return {std::move(account), false};
}

std::optional<BasicCredentials> parseBasicAuth(std::string_view header) {
  auto trim = [](std::string_view& v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  };
  trim(header);
  auto sp = header.find(' ');
  if (sp == std::string_view::npos || !text::iequalsAscii(header.substr(0, sp), "Basic"))
    return std::nullopt;
  std::string_view b64 = header.substr(sp + 1);
  trim(b64);
  auto decoded = text::decodeBase64(b64);
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold more of them: "bob:a:b" gives user "bob" and
  // password "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

asio::awaitable<std::optional<std::string>> basicAccount(const http::Request& req) {
  if (authority().accounts.empty()) co_return std::string();
  std::optional<BasicCredentials> cred = parseBasicAuth(req.header("Authorization"));
  if (!cred) co_return std::nullopt;
  // The guest's empty pair ends here and never reaches checkPassword; an empty user with a
  // password still goes on to it.
  if (cred->user.empty() && cred->password.empty()) co_return std::string();
  if (!co_await checkPassword(http::addressText(req.peerEndpoint().address()), cred->user,
                              cred->password))
    co_return std::nullopt;
  co_return std::move(cred->user);
}

std::string addressFormText(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    bool addressChar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                       c == '.' || c == ':' || c == '[' || c == ']' || c == ',' || c == ' ';
    if (addressChar) {
      out += c;
      continue;
    }
    // Through unsigned char, since a negative char would index kHex out of range: byte 0xe9
    // becomes \xe9, a newline \x0a. A backslash is escaped too, so \x in the result always marks
    // an escaped byte.
    auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string clientIP(const http::Request& req) {
  std::string_view realIP = req.header("X-Real-IP");
  if (!realIP.empty()) return addressFormText(realIP);
  return http::addressText(req.peerEndpoint().address());
}

std::string logPrefix(const http::Request& req, std::string_view account) {
  std::string prefix = clientIP(req);
  prefix += " - user(";
  prefix += account;
  prefix += ") ";
  return prefix;
}

void clearSessionCookies(http::Response& res, const http::Request& req) {
  for (const char* name : {kTokenCookie, kUserCookie}) {
    auto value = req.cookie(name);
    if (!value) continue;
    http::Cookie c;
    c.name = name;
    c.value = std::move(*value);
    // Browsers replace a cookie only when name and path match, so this must stay the path that
    // sessionCookie sets.
    c.path = "/";
    c.maxAgeZero = true;
    res.addCookie(c);
  }
}

asio::awaitable<void> login(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> user = co_await req.formValue("user");
  std::optional<std::string> pwd = co_await req.formValue("pwd");
  if (!user || user->empty() || !pwd || pwd->empty()) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }

  // The throttle counts the peer's own address: X-Real-IP is whatever the client writes.
  if (!co_await checkPassword(http::addressText(req.peerEndpoint().address()), *user, *pwd)) {
    co_await responseError(res, req, 404, "user or password is wrong");
    co_return;
  }

  // Made before any cookie is added, so a failed token leaves the error reply without session
  // cookies.
  std::string token = createToken(*user);
  if (token.empty()) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }

  time_t expires = oneYearLater(std::time(nullptr));
  // Scripts cannot read the token; the user cookie stays readable to them and only names the
  // account, while whoami goes by the token alone.
  res.addCookie(sessionCookie(kTokenCookie, std::move(token), expires, true));
  res.addCookie(sessionCookie(kUserCookie, *user, expires, false));
  co_await responseStatus(res, 201);
  log::info(logPrefix(req, *user) + "login");
}

asio::awaitable<void> logout(http::Response& res, http::Request& req, const http::Params&) {
  // A copy of the cookie must not resume the session the user just ended.
  std::string token = getTokenFromCookies(req);
  if (!token.empty()) {
    revokeToken(token);
    // On disk before the answer, so that a restart right after cannot resume the session.
    auto save = [] { return revokedTokens().save(int64_t(std::time(nullptr))); };
    std::optional<std::string> failure = co_await runBlocking(save);
    if (failure) log::warn("keeping the ended sessions: " + *failure);
  }
  clearSessionCookies(res, req);
  co_await responseStatus(res, 204);
  // clearSessionCookies changed the response only, so the request still has the user cookie to
  // name in the log.
  log::info(logPrefix(req, req.cookie(kUserCookie).value_or(std::string())) + "logout");
}

}  // namespace tavu
