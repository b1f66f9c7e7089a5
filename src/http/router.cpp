/*
 * Answers a request by scanning a flat list of routes in the order they were added. The resolve
 * method tries an exact match first, then a redirect to a path that would match, then OPTIONS or
 * 405 built from the other methods' routes, and last 404. It writes nothing itself: serve turns
 * its decision into a response. Decisions point into the route list, so routes must be added
 * before serving starts and the router must outlive the requests it serves.
 */
#include "http/router.h"

#include "http/plain_text.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace tavu::http {

// Splits on "/" and uses the parts as a stack, with ".." popping one and doing nothing at the
// root. "/a//b/../c/" leaves a and c, and the final slash makes it "/a/c/".
std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  bool trailing =
      p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
  // Must come before the slash is added, or "/a/.." would give "//"-like doubling instead of the
  // root.
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  auto star = pattern.find('*');
  if (star != std::string::npos) {
    r.prefix = pattern.substr(0, star);
    r.paramName = pattern.substr(star + 1);
  } else {
    r.prefix = std::move(pattern);
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, const std::string& path, Params* params) {
  if (r.paramName.empty()) return path == r.prefix;
  if (!path.starts_with(r.prefix)) return false;
  if (params) params->emplace_back(r.paramName, "/" + path.substr(r.prefix.size()));
  return true;
}

bool Router::methodHasRoutes(std::string_view method) const {
  for (auto& r : routes_)
    if (r.method == method) return true;
  return false;
}

const Router::Route* Router::find(std::string_view method, const std::string& path,
                                  Params* params) const {
  // The first match wins, so a fixed route must be added before a catch-all that covers it.
  for (auto& r : routes_)
    if (r.method == method && match(r, path, params)) return &r;
  return nullptr;
}

namespace {

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

const Router::Route* Router::findCaseInsensitive(std::string_view method, const std::string& path,
                                                 std::string* fixed) const {
  // The path as given, then with the final "/" added or removed.
  std::vector<std::string> candidates{path};
  if (path.size() > 1 && path.back() == '/')
    candidates.push_back(path.substr(0, path.size() - 1));
  else
    candidates.push_back(path + "/");
  // Every route is tried with the path as given before any is tried with the changed slash.
  for (auto& c : candidates) {
    for (auto& r : routes_) {
      if (r.method != method) continue;
      // Only the prefix takes the route's spelling; a catch-all's tail keeps the client's letter
      // case.
      if (r.paramName.empty() ? iequals(c, r.prefix) : istartsWith(c, r.prefix)) {
        *fixed = r.prefix + c.substr(r.prefix.size());
        return &r;
      }
    }
  }
  return nullptr;
}

std::string Router::allowed(const std::string& path, std::string_view exclude) const {
  std::vector<std::string_view> methods;
  for (auto& r : routes_) {
    // OPTIONS is skipped here because it is appended once at the end, as in "GET, POST, OPTIONS".
    if (r.method == exclude || r.method == "OPTIONS") continue;
    if (std::find(methods.begin(), methods.end(), r.method) != methods.end()) continue;
    if (match(r, path, nullptr)) methods.push_back(r.method);
  }
  std::string allow;
  for (auto m : methods) {
    allow += m;
    allow += ", ";
  }
  // An empty result means no other method serves this path, which resolve turns into 404.
  if (!allow.empty()) allow += "OPTIONS";
  return allow;
}

Router::Decision Router::resolve(std::string_view requestMethod, const std::string& path,
                                 std::string_view rawQuery) const {
  const std::string_view method = routedMethod(requestMethod);
  Decision d;
  if (const Route* r = find(method, path, &d.params)) {
    d.kind = Decision::Handle;
    d.handler = &r->handler;
    d.status = 200;
    return d;
  }
  d.params.clear();
  if (methodHasRoutes(method) && method != "CONNECT" && path != "/") {
    // 307 makes the client repeat the same method and body, which 301 does not guarantee. HEAD
    // already counts as GET here.
    int code = method == "GET" ? 301 : 307;
    std::string target;
    std::string other =
        path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (find(method, other, nullptr)) {
      target = other;
    } else {
      std::string fixed;
      if (findCaseInsensitive(method, cleanRequestPath(path), &fixed)) target = fixed;
    }
    if (!target.empty()) {
      d.kind = Decision::Redirect;
      d.status = code;
      // The path was decoded, so it is escaped again; the query is still raw and is appended
      // unchanged.
      d.location = escapePath(target);
      if (!rawQuery.empty()) {
        d.location += '?';
        d.location += rawQuery;
      }
      return d;
    }
  }
  if (method == "OPTIONS") {
    d.allow = allowed(path, method);
    if (!d.allow.empty()) {
      d.kind = Decision::Options;
      d.status = 200;
      return d;
    }
  } else {
    d.allow = allowed(path, method);
    if (!d.allow.empty()) {
      d.kind = Decision::MethodNotAllowed;
      d.status = 405;
      return d;
    }
  }
  d.kind = Decision::NotFound;
  d.status = 404;
  return d;
}

asio::awaitable<void> Router::serve(Response& res, Request& req) const {
  Decision d = resolve(req.method(), req.path(), req.rawQuery());
  switch (d.kind) {
    case Decision::Handle:
      // The handler gets a reference to the parameters, which live in this coroutine's frame until
      // it finishes.
      co_await (*d.handler)(res, req, d.params);
      co_return;
    case Decision::Redirect:
      res.setStatus(d.status);
      res.setHeader("Location", d.location);
      co_await res.send({});
      co_return;
    case Decision::Options:
      res.setStatus(200);
      res.setHeader("Allow", d.allow);
      co_await res.send({});
      co_return;
    case Decision::MethodNotAllowed:
      res.setHeader("Allow", d.allow);
      co_await sendPlainText(res, 405, "Method Not Allowed");
      co_return;
    case Decision::NotFound:
      co_await sendPlainText(res, 404, "404 page not found");
      co_return;
  }
}

}  // namespace tavu::http
