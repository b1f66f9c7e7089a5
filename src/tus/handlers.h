#pragma once
// The resumable upload protocol (version 1.0.0 with creation, creation-with-upload,
// termination, expiration and checksum) under /tavu/tus: its entries of the route table, and
// the answers the gate gives in its terms.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "api/routes.h"

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu::tus {

// The largest upload taken. The free space of a folder changes while an upload goes on, so it
// is no bound to announce; a full disk fails the write that meets it.
inline constexpr uint64_t kMaxSize = uint64_t(1) << 40;

// One entry per method, in the order the table holds them.
const std::vector<RouteEntry>& uploadRoutes();

// Whether the entry is one of uploadRoutes().
bool isUploadsEntry(const RouteEntry* entry);

// Tus-Resumable, which every answer of the protocol carries.
void addProtocolHeaders(http::Response& res);

// The answer for an upload that is not there (or not the requester's); a creation whose
// folder is not there is a bad request.
boost::asio::awaitable<void> answerAsMissing(http::Response& res, http::Request& req);

}  // namespace tavu::tus
