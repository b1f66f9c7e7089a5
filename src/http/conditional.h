#pragma once
// Conditional requests against a body's validators: the preconditions (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since) and If-Range. `mtime` 0 means the
// time is unknown; `etag` is the entity tag the answer carries ("\"x\"", or W/"x" for a weak
// one), empty when it carries none, so that only "*" then matches a tag list.
#include <ctime>
#include <string_view>

namespace tavu::http {

class Request;

// The validator headers of one request, as the decisions below read them.
struct Conditions {
  std::string_view ifMatch;
  std::string_view ifUnmodifiedSince;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view ifRange;
  bool getOrHead = false;  // only these methods are answered "not modified"
};

// Views into `req`, valid while it lives.
Conditions conditionsOf(const Request& req);

enum class Precondition {
  Proceed,      // answer the request
  NotModified,  // 304
  Failed,       // 412
};

Precondition evaluatePreconditions(const Conditions& c, time_t mtime, std::string_view etag = {});

// If-Modified-Since alone: what a generated page (a directory's links) honours.
bool notModifiedSince(const Conditions& c, time_t mtime);

// Whether a Range header may be used: an If-Range must name the modification second, or
// the strong entity tag.
bool ifRangeHolds(const Conditions& c, time_t mtime, std::string_view etag = {});

}  // namespace tavu::http
