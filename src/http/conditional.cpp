#include "http/conditional.h"

#include "http/http_date.h"
#include "http/request.h"

namespace tavu::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A comma-separated header list holding "*".
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Conditions conditionsOf(const Request& req) {
  Conditions c;
  c.ifMatch = req.header("If-Match");
  c.ifUnmodifiedSince = req.header("If-Unmodified-Since");
  c.ifNoneMatch = req.header("If-None-Match");
  c.ifModifiedSince = req.header("If-Modified-Since");
  c.ifRange = req.header("If-Range");
  c.getOrHead = req.method() == "GET" || req.method() == "HEAD";
  return c;
}

Precondition evaluatePreconditions(const Conditions& c, time_t mtime) {
  if (!c.ifMatch.empty()) {
    if (!listHasStar(c.ifMatch)) return Precondition::Failed;
  } else if (!c.ifUnmodifiedSince.empty() && mtime != 0) {
    auto since = parseHttpDate(c.ifUnmodifiedSince);
    if (since && mtime > *since) return Precondition::Failed;
  }
  if (!c.ifNoneMatch.empty()) {
    // A present If-None-Match decides alone; If-Modified-Since is not consulted then.
    if (!listHasStar(c.ifNoneMatch)) return Precondition::Proceed;
    return c.getOrHead ? Precondition::NotModified : Precondition::Failed;
  }
  return notModifiedSince(c, mtime) ? Precondition::NotModified : Precondition::Proceed;
}

bool notModifiedSince(const Conditions& c, time_t mtime) {
  if (!c.getOrHead || c.ifModifiedSince.empty() || mtime == 0) return false;
  auto since = parseHttpDate(c.ifModifiedSince);
  return since && mtime <= *since;
}

bool ifRangeHolds(const Conditions& c, time_t mtime) {
  std::string_view ir = trim(c.ifRange);
  if (ir.empty()) return true;
  if (ir.starts_with('"') || ir.starts_with("W/") || mtime == 0) return false;
  auto date = parseHttpDate(ir);
  return date && *date == mtime;
}

}  // namespace tavu::http
