#pragma once
// Routes (method, path pattern) to handlers. A pattern is a fixed path, or a prefix ending in
// "/" followed by a catch-all parameter ("/asset/*filepath") that takes the rest of the path,
// beginning with "/". Requests that match no route get the usual helpful answers: trailing
// slash and fixed-path redirects, automatic OPTIONS, 405 with Allow, 404.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavu::http {

namespace asio = boost::asio;
class Request;
class Response;

using Params = std::vector<std::pair<std::string, std::string>>;
using Handler = std::function<asio::awaitable<void>(Response&, Request&, const Params&)>;

// Lexically cleaned absolute path; keeps a trailing "/" (other than for "/").
std::string cleanRequestPath(std::string_view p);

// The method whose routes answer a request. HEAD is answered wherever GET is, by the GET
// route, with the same head (RFC 9110 9.3.2); the response drops the body itself.
constexpr std::string_view routedMethod(std::string_view method) {
  return method == "HEAD" ? std::string_view("GET") : method;
}

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);

  struct Decision {
    enum Kind { Handle, Redirect, Options, MethodNotAllowed, NotFound } kind = NotFound;
    const Handler* handler = nullptr;
    Params params;
    int status = 404;
    std::string location;  // Redirect
    std::string allow;     // Options, MethodNotAllowed
  };

  // Pure decision for a decoded path (rawQuery is kept on redirects). HEAD is decided as GET.
  Decision resolve(std::string_view method, const std::string& path,
                   std::string_view rawQuery) const;

  asio::awaitable<void> serve(Response& res, Request& req) const;

 private:
  struct Route {
    std::string method;
    std::string prefix;     // the fixed part
    std::string paramName;  // non-empty for a catch-all
    Handler handler;
  };
  static bool match(const Route& r, const std::string& path, Params* params);
  bool methodHasRoutes(std::string_view method) const;
  const Route* find(std::string_view method, const std::string& path, Params* params) const;
  // The route's own spelling of a path that matches it without regard to letter case.
  const Route* findCaseInsensitive(std::string_view method, const std::string& path,
                                   std::string* fixed) const;
  std::string allowed(const std::string& path, std::string_view exclude) const;

  std::vector<Route> routes_;
};

}  // namespace tavu::http
