#pragma once
// The operation-log line of an upload that reached its final name, whichever way it came.
#include <string_view>

namespace tavu::http {
class Request;
}

namespace tavu {

// "<client address> - user(<account>) uploaded '<name>'".
void logUploaded(const http::Request& req, std::string_view name);

}  // namespace tavu
