/*
 * Reduces a request-target to views of its path and query. An absolute form first loses its scheme
 * and authority, so what remains is cut at the first "?" like an origin form. splitRequestTarget()
 * does the work and decodes into the caller's string; parseRequestTarget() lends it the path of
 * its own result.
 */
#include "http/request_target.h"

#include "http/url.h"

namespace tavu::http {

std::optional<TargetParts> splitRequestTarget(std::string_view method, std::string_view target,
                                              std::string& path) {
  TargetParts out;
  path.clear();
  std::string_view t = target;
  if (!t.starts_with("/") && t != "*") {
    if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
      // The authority ends at the first "/" or "?": a query right after the host belongs to
      // the root, and a slash inside that query is no path.
      auto end = t.find_first_of("/?", scheme + 3);
      if (end == std::string_view::npos) {
        t = "/";
      } else if (t[end] == '?') {
        out.rawPath = "/";
        out.rawQuery = t.substr(end + 1);
        path = "/";
        return out;
      } else {
        t = t.substr(end);
      }
    } else if (method == "CONNECT" && !t.empty()) {
      out.authorityForm = true;
      return out;
    }
  }
  out.rawPath = t;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    out.rawPath = t.substr(0, q);
    out.rawQuery = t.substr(q + 1);
  }
  if (!out.rawPath.starts_with("/") && out.rawPath != "*") return std::nullopt;
  if (!decodePathInto(out.rawPath, path)) return std::nullopt;
  return out;
}

std::optional<RequestTarget> parseRequestTarget(std::string_view method, std::string_view target) {
  RequestTarget out;
  std::optional<TargetParts> parts = splitRequestTarget(method, target, out.path);
  if (!parts) return std::nullopt;
  // Fills only the base part: out.path was already written through the reference above. The views
  // point into target, so returning out leaves them valid.
  static_cast<TargetParts&>(out) = *parts;
  return out;
}

}  // namespace tavu::http
