/*
 * Sets status and headers, then sends a copy of the text made only once the awaitable runs, so
 * `text` must last until then.
 */
#include "http/plain_text.h"

#include <string>

#include "http/response.h"

namespace tavu::http {

boost::asio::awaitable<void> sendPlainText(Response& res, int status, std::string_view text) {
  res.setStatus(status);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  co_await res.send(std::string(text));
}

}  // namespace tavu::http
