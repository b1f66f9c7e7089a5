#pragma once
// Resource paths under the URL prefix: request paths and Destination headers become clean
// paths relative to the served directory, or are refused; and back to hrefs.
#include <optional>
#include <string>
#include <string_view>

namespace tavu::webdav {

inline constexpr std::string_view kPrefix = "/webdav";

// A resource path: "" for the served directory itself, else "a/b" (no leading or trailing
// slash, no "." or ".." elements, no empty elements).
using ResourcePath = std::string;

enum class PathError {
  None,
  NotUnderPrefix,  // the path is not the prefix or below it
  Traversal,       // ".." would leave the served directory, or a NUL byte
};

struct PathResult {
  ResourcePath path;
  PathError error = PathError::None;
  bool trailingSlash = false;
};

// From a percent-decoded request path that begins with the prefix.
PathResult resolveRequestPath(std::string_view decodedPath);

enum class DestinationError {
  None,
  Missing,        // no header, or not a URL or absolute path
  OtherServer,    // an absolute URL naming another host
  OutsidePrefix,  // a path outside the prefix
  Traversal,
};

struct DestinationResult {
  ResourcePath path;
  DestinationError error = DestinationError::Missing;
};

// The Destination header: an absolute URL whose authority must equal the request's Host, or
// an absolute path; percent-decoded once.
DestinationResult resolveDestination(std::string_view header, std::string_view host);

// "/" for the served directory, else the first element.
std::string topPathOf(const ResourcePath& p);

// The parent's path ("" for a top-level entry); the served directory has none.
ResourcePath parentOf(const ResourcePath& p);
ResourcePath childOf(const ResourcePath& parent, std::string_view name);
// True when `p` is `base` or lies beneath it.
bool isWithin(const ResourcePath& p, const ResourcePath& base);

// The href of a resource: the prefix, the percent-encoded path, "/" after a collection.
std::string hrefOf(const ResourcePath& p, bool collection);
void appendHref(std::string& out, const ResourcePath& p, bool collection);

// The real path of a resource inside `root`.
std::string realOf(const std::string& root, const ResourcePath& p);

}  // namespace tavu::webdav
