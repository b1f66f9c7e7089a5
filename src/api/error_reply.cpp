#include "api/error_reply.h"

#include <utility>

#include "api/json_text.h"
#include "http/response.h"

namespace tavu {

// A client that went away needs no answer; the connection loop sees the broken stream, so
// none of these looks at what send reports.

boost::asio::awaitable<void> responseError(http::Response& res, http::Request& req, int status,
                                           std::string_view message) {
  (void)req;
  std::string body = "{\"error\":\"";
  appendJsonEscaped(body, message);
  body += "\"}";
  co_await responseJson(res, status, std::move(body));
}

boost::asio::awaitable<void> responseJson(http::Response& res, int status, std::string body) {
  res.setHeader("Content-Type", "application/json");
  res.setStatus(status);
  co_await res.send(std::move(body));
}

boost::asio::awaitable<void> responseStatus(http::Response& res, int status) {
  res.setStatus(status);
  co_await res.send({});
}

}  // namespace tavu
