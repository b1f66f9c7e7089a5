#pragma once
// Conditional requests against a body known only by its modification time: the
// preconditions (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since) and
// If-Range. Bodies carry no entity tags, so a tag list never matches; an `mtime` of 0
// means the time is unknown.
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

Precondition evaluatePreconditions(const Conditions& c, time_t mtime);

// If-Modified-Since alone: what a generated page (a directory's links) honours.
bool notModifiedSince(const Conditions& c, time_t mtime);

// Whether a Range header may be used: an If-Range must name the modification second.
bool ifRangeHolds(const Conditions& c, time_t mtime);

}  // namespace tavu::http
