/*
 * Asks a server for a version number at regular intervals, stores the answer for other code to
 * read, and compares version strings. A background coroutine runs the cycle of waiting, fetching
 * and storing; each fetch parses the endpoint, makes one HTTP exchange per hop and follows
 * redirects. A fetch that fails yields an empty string, which is stored like any other answer and
 * so replaces an earlier version.
 */
#include "web/version_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "config/settings.h"

namespace tavu {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Waited before every fetch, not just the first, because the wait is inside the polling loop.
constexpr auto kFirstDelay = std::chrono::seconds(3);
constexpr auto kPeriod = std::chrono::hours(8);
// The request is one small GET; a host that does not answer within this time is down.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;
// The answer is a version number; anything far larger is not one.
constexpr uint64_t kBodyLimit = 1 << 20;

// Optional sign and decimal digits, nothing else; values beyond 32 bits saturate.
int32_t readPiece(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // An empty piece or a lone sign counts as 0.
  if (i == s.size()) return 0;
  int64_t v = 0;
  // One more than the largest 32-bit value, which is also the magnitude of the smallest.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < s.size(); ++i) {
    // One foreign character makes the whole piece 0: "7b" is 0, not 7.
    if (s[i] < '0' || s[i] > '9') return 0;
    // Growth stops once the limit is reached, so 64 bits cannot overflow however long the input
    // is, while the remaining characters are still checked. "99999999999" stops at 9999999999 and
    // is then clamped to 2147483647.
    if (v < kLimit) v = v * 10 + (s[i] - '0');
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Only one or two pieces count: "3.7" gives {3, 7}, "3" gives {3, 0}, and "3.7.1" gives {0, 0}.
std::pair<int32_t, int32_t> versionPair(std::string_view v) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    pieces.push_back(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() == 2) return {readPiece(pieces[0]), readPiece(pieces[1])};
  if (pieces.size() == 1) return {readPiece(pieces[0]), 0};
  return {0, 0};
}

struct Target {
  std::string host;  // without the brackets of an IPv6 literal: what the resolver wants
  std::string port;
  // The authority as written, with brackets and port: for "[::1]:8080" the host is "::1" but this
  // stays "[::1]:8080".
  std::string hostHeader;
  std::string path;  // with the query, without a fragment
};

// "http://host[:port][/path][?query]"; other schemes, user information and empty hosts are
// refused.
std::optional<Target> parseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  url.remove_prefix(kScheme.size());
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  t.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed literal is handled apart because the colons inside it would otherwise be taken for
  // the port separator.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  // Covers both a missing port and a bare colon, as in "host:".
  if (port.empty()) port = "80";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  t.host = std::string(host);
  t.port = std::string(port);
  t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

// Where a redirect's Location leads from `from`: an absolute http URL, a path on the same
// host, or a path relative to the current one.
std::optional<Target> redirectTarget(const Target& from, std::string_view location) {
  if (location.starts_with("//")) return parseHttpUrl("http:" + std::string(location));
  // An absolute URL with another scheme, https included, yields no target, which ends the fetch
  // without a version.
  if (location.find("://") != std::string_view::npos) return parseHttpUrl(location);
  Target t = from;
  if (location.starts_with('/')) {
    t.path = std::string(location);
  } else {
    // The query is cut before the last slash is sought, since it may contain slashes itself:
    // "/a/b?x=/y" with location "c" leads to "/a/c".
    std::string base = from.path.substr(0, from.path.find('?'));
    t.path = base.substr(0, base.rfind('/') + 1) + std::string(location);
  }
  if (size_t hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  return t;
}

// One exchange. Fills `body` with what arrived and `location` for a redirect; false when no
// answer came at all.
asio::awaitable<bool> fetchOnce(const Target& t, std::string& body, std::string& location) {
  auto ex = co_await asio::this_coro::executor;
  // The resolver has no deadline of its own: a timer cancels it.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer watchdog(ex, kRequestTimeout);
  // The handler shares ownership of the resolver because it may run after this coroutine has
  // finished. Cancelling the timer also calls it, with an error set, and then it must do nothing.
  watchdog.async_wait([resolver](const boost::system::error_code& ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, results] =
      co_await resolver->async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  watchdog.cancel();
  if (rec) co_return false;

  beast::tcp_stream stream(ex);
  // Set once and not renewed, so the connect, the write and both reads share these 30 seconds.
  // Name resolution has its own 30 before that.
  stream.expires_after(kRequestTimeout);
  auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;

  beast::http::request<beast::http::empty_body> req(beast::http::verb::get, t.path, 11);
  req.set(beast::http::field::host, t.hostHeader);
  req.set(beast::http::field::user_agent, std::string("tavu/") + appVersion);
  req.set(beast::http::field::connection, "close");
  auto [wec, wn] =
      co_await beast::http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return false;

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(kBodyLimit);
  // The header is read apart from the body so that the two failures can differ: without a header
  // there is no answer, but a broken body is still used.
  auto [hec, hn] = co_await beast::http::async_read_header(stream, buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  auto [rdec, rn] =
      co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rdec;  // a body cut short still counts with what was read
  const auto& res = parser.get();
  unsigned status = res.result_int();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    // A redirect without a Location leaves this empty, and the caller then takes the body as the
    // final answer.
    location = std::string(res[beast::http::field::location]);
  }
  body = res.body();
  // The answer is already in hand, so an error while closing does not matter.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return true;
}

// Takes the endpoint by value, because the coroutine outlives the call that starts it.
asio::awaitable<void> pollForever(std::string endpoint) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (true) {
    timer.expires_after(kFirstDelay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::string latest = co_await getLatestVerFromServer(endpoint);
    latestVersion().set(std::move(latest));
    // Together with the wait at the top of the loop, the next fetch starts eight hours and three
    // seconds after this one ends.
    timer.expires_after(kPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// Returns 1 when `a` is newer, -1 when it is older and 0 when they are equal. Pieces compare as
// numbers, so "3.10" is newer than "3.9"; the second piece counts only when the first ones are
// equal.
int compareVer(std::string_view a, std::string_view b) {
  auto pa = versionPair(a);
  auto pb = versionPair(b);
  if (pa.first != pb.first) return pa.first > pb.first ? 1 : -1;
  if (pa.second != pb.second) return pa.second > pb.second ? 1 : -1;
  return 0;
}

// The environment variable takes precedence over the compiled-in host, and its value "none"
// switches the poll off. An empty result means that there is nothing to ask.
std::string versionEndpoint() {
  if (const char* env = std::getenv("TAVU_VERSION_URL")) {
    std::string_view v = env;
    return v == "none" ? std::string() : std::string(v);
  }
  std::string host = TAVU_VERSION_HOST;
  if (host.empty()) return {};
  return "http://" + host + "/tavu/api/curver";
}

asio::awaitable<std::string> getLatestVerFromServer(std::string endpoint) {
  std::optional<Target> target = parseHttpUrl(endpoint);
  // Hops 0 to 10 allow the first request and ten redirects. The loop also ends when a redirect
  // leads to no usable target.
  for (int hop = 0; target && hop <= kMaxRedirects; ++hop) {
    std::string body;
    std::string location;
    bool answered = false;
    // An exception leaving this function would end the polling loop for good, so it counts as no
    // answer.
    try {
      answered = co_await fetchOnce(*target, body, location);
    } catch (const std::exception&) {
      answered = false;
    }
    if (!answered) co_return std::string();
    if (location.empty()) co_return body;
    target = redirectTarget(*target, location);
  }
  co_return std::string();
}

void startVersionPoll(const asio::any_io_executor& ex) {
  std::string endpoint = versionEndpoint();
  if (endpoint.empty()) return;
  // Returns at once; nothing waits for the coroutine, which makes progress only while the executor
  // is being run.
  asio::co_spawn(ex, pollForever(std::move(endpoint)), asio::detached);
}

}  // namespace tavu
