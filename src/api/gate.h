#pragma once
// The one handler in front of everything the main server answers: address lists, the WebDAV
// hand-off, public paths, the session, the access mask of the request's top path, the shared
// file downloads; the rest goes to the router.
#include <boost/asio/awaitable.hpp>

#include <string>

namespace tavu::http {
class Request;
class Response;
class Router;
}  // namespace tavu::http

namespace tavu {

class filterRouter {
 public:
  explicit filterRouter(const http::Router& r) : router(r) {}

  boost::asio::awaitable<void> operator()(http::Response& res, http::Request& req) const;

  const http::Router& router;
};

// The virtual path a request is about, read the way its handler will read it (form values
// decoded once more where the handler decodes them).
boost::asio::awaitable<std::string> targetPath(http::Request& req);

}  // namespace tavu
