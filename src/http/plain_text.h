#pragma once
// The server's own short text answers (errors, refusals): UTF-8 plain text that browsers must
// not sniff into anything else.
#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tavu::http {

class Response;

// Sets the status, "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff", and sends `text` as the whole body.
boost::asio::awaitable<void> sendPlainText(Response& res, int status, std::string_view text);

}  // namespace tavu::http
