#pragma once
// The request-target of a request line, split into the path the router sees and the raw query.
#include <optional>
#include <string>
#include <string_view>

namespace tavu::http {

// The target's parts, as views into it.
struct TargetParts {
  std::string_view rawPath;    // as sent, before decoding
  std::string_view rawQuery;   // after the first "?", not decoded
  bool authorityForm = false;  // CONNECT "host:port": names no path at all
};

struct RequestTarget : TargetParts {
  std::string path;  // percent-decoded; empty for a CONNECT authority
};

// Accepts the origin form "/p?q", the absolute form "http://host/p?q" (the path from the
// authority on, "/" when there is none), "*", and for CONNECT the authority form "host:port",
// which still reaches the handler like any other request. Nullopt (answered 400) for anything
// else and for a malformed percent escape in the path. The views point into `target`.
std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target);

// The same with the decoded path written into `path`, whose room is reused from request to
// request on a connection.
std::optional<TargetParts> splitRequestTarget(std::string_view method, std::string_view target,
                                              std::string& path);

}  // namespace tavu::http
