#pragma once
// Who is asking: login and logout, the session cookie, the client address of log lines.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

struct Identity {
  std::string account;  // "" for the guest
  bool invalidToken = false;
};

std::string getTokenFromCookies(const http::Request& req);
// The account of the session cookie.
Identity whoami(const http::Request& req);

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The credentials of an Authorization header of the Basic scheme; nullopt otherwise.
std::optional<BasicCredentials> parseBasicAuth(std::string_view header);

// The account a request names by Basic authentication, its password checked: "" for the
// guest (no named accounts exist, or the credentials are ":" alone); nullopt when the header
// is missing or malformed, or the password is wrong.
boost::asio::awaitable<std::optional<std::string>> basicAccount(const http::Request& req);
// The header's bytes that can belong to an address or a proxy's list of them (hex digits,
// ".", ":", "[", "]", "," and the space) as they are, every other byte as \xHH: a client
// can name any address it likes, but never write other words into a log line.
std::string addressFormText(std::string_view value);
// X-Real-IP when given (through addressFormText), else the peer's address ("a.b.c.d" or the IPv6
// text).
std::string clientIP(const http::Request& req);
// The start of the log line of a request by `account`: "<client address> - user(<account>) ".
std::string logPrefix(const http::Request& req, std::string_view account);
// For each of the cookies JWT and user that the request carries: send it back with Max-Age=0.
void clearSessionCookies(http::Response& res, const http::Request& req);

boost::asio::awaitable<void> login(http::Response& res, http::Request& req,
                                   const http::Params& params);
boost::asio::awaitable<void> logout(http::Response& res, http::Request& req,
                                    const http::Params& params);

}  // namespace tavu
