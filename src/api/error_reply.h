#pragma once
#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

// The JSON failure answer of every API endpoint: {"error":"<message>"} as application/json.
boost::asio::awaitable<void> responseError(http::Response& res, http::Request& req, int status,
                                           std::string_view message);

}  // namespace tavu
