#include "api/error_reply.h"

#include <string>

#include "http/response.h"

namespace tavu {

boost::asio::awaitable<void> responseError(http::Response& res, http::Request& req, int status,
                                           std::string_view message) {
  (void)req;
  res.setHeader("Content-Type", "application/json");
  res.setStatus(status);
  std::string body = "{\"error\":\"";
  body += message;
  body += "\"}";
  // A client that went away needs no answer; the connection loop sees the broken stream.
  co_await res.send(std::move(body));
}

}  // namespace tavu
