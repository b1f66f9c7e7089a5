#pragma once
// Answering with a zip archive made while it is sent: a producer on the archive pool writes
// the archive into a temporary file while the request streams the part already written. The
// archive pool's bounds decide whether the job may start at all.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "api/zip_producer.h"

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

// Answers `req` with the archive of `source`: the whole answer, whatever happens (a busy pool,
// a failure before the first byte, a HEAD request, which gets the head alone). `label` starts
// the lines the failures are logged with; `disposition`, when not empty, is sent as the
// answer's Content-Disposition. True when the archive was sent (complete, or cut off because
// it failed part-way or the client went away): what a download line is written for.
boost::asio::awaitable<bool> answerWithArchive(http::Response& res, http::Request& req,
                                               ZipSource source, std::string_view label,
                                               std::string_view disposition = {});

}  // namespace tavu
