#pragma once
// The JSON API handlers behind the gate. All have the router's handler shape.
#include <boost/asio/awaitable.hpp>

#include "http/router.h"

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

using HandlerResult = boost::asio::awaitable<void>;

HandlerResult listfile(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult search(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult upload(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult rename(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult deletefile(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult createDir(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult isexist(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult newtext(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult updatetext(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult downloadDir(http::Response& res, http::Request& req, const http::Params& params);

}  // namespace tavu
