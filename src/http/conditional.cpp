#include "http/conditional.h"

#include <optional>

#include "http/http_date.h"
#include "http/request.h"
#include "text/text.h"

namespace tavu::http {

namespace {

std::string_view trim(std::string_view s) { return text::trim(s, text::kHeaderSpace); }

struct Tag {
  std::string_view opaque;  // with its quotes
  bool weak = false;
};

// `text` as one entity tag; nullopt when it is none.
std::optional<Tag> parseTag(std::string_view text) {
  Tag t;
  if (text.starts_with("W/")) {
    t.weak = true;
    text.remove_prefix(2);
  }
  if (text.size() < 2 || text.front() != '"' || text.find('"', 1) != text.size() - 1)
    return std::nullopt;
  t.opaque = text;
  return t;
}

// Whether a list of entity tags (or "*") holds one that matches `etag`: the strong
// comparison wants both strong, the weak one ignores weakness. A tag may hold commas, so
// the list is read tag by tag, not split at commas.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
  std::optional<Tag> own = parseTag(etag);
  while (true) {
    size_t start = list.find_first_not_of(" \t,");
    if (start == std::string_view::npos) return false;
    list.remove_prefix(start);
    if (list.starts_with('*')) {
      std::string_view rest = list.substr(1);
      size_t next = rest.find_first_not_of(" \t");
      if (next == std::string_view::npos || rest[next] == ',') return true;
    }
    size_t open = list.starts_with("W/") ? 2 : 0;
    size_t end =
        list.size() > open && list[open] == '"' ? list.find('"', open + 1) : std::string_view::npos;
    if (end == std::string_view::npos) {
      // Not a tag: skip to the next item.
      size_t comma = list.find(',');
      if (comma == std::string_view::npos) return false;
      list.remove_prefix(comma + 1);
      continue;
    }
    std::optional<Tag> tag = parseTag(list.substr(0, end + 1));
    list.remove_prefix(end + 1);
    if (!own || !tag || tag->opaque != own->opaque) continue;
    if (!strong || (!tag->weak && !own->weak)) return true;
  }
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

Precondition evaluatePreconditions(const Conditions& c, time_t mtime, std::string_view etag) {
  if (!c.ifMatch.empty()) {
    if (!listMatches(c.ifMatch, etag, true)) return Precondition::Failed;
  } else if (!c.ifUnmodifiedSince.empty() && mtime != 0) {
    auto since = parseHttpDate(c.ifUnmodifiedSince);
    if (since && mtime > *since) return Precondition::Failed;
  }
  if (!c.ifNoneMatch.empty()) {
    // A present If-None-Match decides alone; If-Modified-Since is not consulted then.
    if (!listMatches(c.ifNoneMatch, etag, false)) return Precondition::Proceed;
    return c.getOrHead ? Precondition::NotModified : Precondition::Failed;
  }
  return notModifiedSince(c, mtime) ? Precondition::NotModified : Precondition::Proceed;
}

bool notModifiedSince(const Conditions& c, time_t mtime) {
  if (!c.getOrHead || c.ifModifiedSince.empty() || mtime == 0) return false;
  auto since = parseHttpDate(c.ifModifiedSince);
  return since && mtime <= *since;
}

bool ifRangeHolds(const Conditions& c, time_t mtime, std::string_view etag) {
  std::string_view ir = trim(c.ifRange);
  if (ir.empty()) return true;
  if (ir.starts_with('"') || ir.starts_with("W/")) {
    // Only a strong tag vouches for the bytes of a range.
    auto tag = parseTag(ir);
    auto own = parseTag(etag);
    return tag && own && !tag->weak && !own->weak && tag->opaque == own->opaque;
  }
  if (mtime == 0) return false;
  auto date = parseHttpDate(ir);
  return date && *date == mtime;
}

}  // namespace tavu::http
