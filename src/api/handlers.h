#pragma once
// The JSON API handlers behind the gate. All have the router's handler shape.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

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
// Many entries into one folder, each reported on its own; a chosen set as one archive.
HandlerResult moveEntries(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult copyEntries(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult downloadFiles(http::Response& res, http::Request& req, const http::Params& params);
HandlerResult previewHandler(http::Response& res, http::Request& req, const http::Params& params);
// A file (or directory page) under /tavu/shared, answered by the gate itself.
HandlerResult sharedDownload(http::Response& res, http::Request& req, const http::Params& params);

// The target the gate judged the request by, as a path the file system may be given: nullopt
// when the gate judged none, the field's escapes were malformed, or it holds a NUL byte (the
// system calls would end the path there, past the checks made on the whole text).
std::optional<std::string> judgedPath(const http::Request& req);

}  // namespace tavu
