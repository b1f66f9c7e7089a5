#pragma once
// How the JSON API answers: failures as {"error":"<message>"}, other answers as JSON or as a
// bare status.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

// The failure messages that many endpoints share; the clients match on these texts.
inline constexpr std::string_view kInvalidParameter = "invalid parameter";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kInternalError = "internal server error";

// The JSON failure answer of every API endpoint: {"error":"<message>"} as application/json,
// the message escaped as a JSON string so that any text keeps the body well-formed.
boost::asio::awaitable<void> responseError(http::Response& res, http::Request& req, int status,
                                           std::string_view message);

// `body` as application/json.
boost::asio::awaitable<void> responseJson(http::Response& res, int status, std::string body);

// The status alone: no body and no Content-Type.
boost::asio::awaitable<void> responseStatus(http::Response& res, int status);

}  // namespace tavu
