#pragma once
// The folder archive engine behind the folder downloads: the producer writes the archive of
// a folder into a temporary file on the archive pool while the request streams what is
// written, bounded per client and in all.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "api/zip_producer.h"

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

// Answers the request with the archive of `source` (a HEAD with the head alone), naming it
// `attachmentName` in a Content-Disposition header unless that is empty. False when it
// answered without sending an archive: a HEAD, or a failure (503 when too many archives are
// being made, 500 otherwise); true once the archive was streamed, whole or cut off.
boost::asio::awaitable<bool> sendFolderArchive(http::Response& res, http::Request& req,
                                               ZipSource source, std::string_view attachmentName);

}  // namespace tavu
