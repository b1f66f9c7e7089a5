#pragma once
// The WebDAV space in the route table: one entry per method with its access rule, judged by
// the same gate as every other route, and how that gate finds a WebDAV resource and its top
// path. Top-level entries the account may not see are left out of listings by the handler.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/resolved_top.h"
#include "api/routes.h"

namespace tavu::http {
struct JudgedTarget;
class Request;
class Response;
}  // namespace tavu::http

namespace tavu::webdav {

// The entries of every method under the prefix, in the order the Allow header names them.
const std::vector<RouteEntry>& webdavRoutes();

// The Allow header of every resource: the methods of webdavRoutes().
const std::string& allowHeader();

// The Basic challenge that every answer under the prefix, OPTIONS aside, carries while named
// accounts exist; nothing without them.
void addChallenge(http::Response& res);

// Whether a request path is the prefix or below it.
bool underPrefix(std::string_view path);

// What the gate judges a WebDAV request by: the resource of its path (TargetFrom::DavPath) or
// of its Destination header (TargetFrom::DavDestination), with the top path of what it really
// reaches and what the resolution opened. nullopt when the header names no usable
// destination (the handler answers that); a path that names no resource is judged as the
// root, and its handler refuses it.
std::optional<http::JudgedTarget> judgeResource(TargetFrom from, FinalLink finalLink,
                                                const http::Request& req);

}  // namespace tavu::webdav
