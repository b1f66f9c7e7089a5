#pragma once
// Who is asking: login and logout, the session cookie, the client address of log lines.
#include <boost/asio/awaitable.hpp>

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
Identity whoami(const http::Request& req);
// X-Real-IP when given, else the peer's address ("a.b.c.d" or the IPv6 text).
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
