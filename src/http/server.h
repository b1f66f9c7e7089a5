#pragma once
// The listener and the per-connection request loop. With TLS the one port carries both:
// connections that open with an HTTP method name are plain HTTP and get redirected to
// https, everything else is TLS.
#include "http/connection_limits.h"
#include "http/timeouts.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace tavu::http {

namespace asio = boost::asio;
class Request;
class Response;
class Stream;

using ServeFn = std::function<asio::awaitable<void>(Response&, Request&)>;
// Decides right after accept whether a peer may talk to the server at all.
using PeerFilter = std::function<bool(const asio::ip::tcp::endpoint&)>;

// Serves one connection: requests one after the other until either side ends it; `preRead`
// holds bytes already taken off the stream.
asio::awaitable<void> serveConnection(std::unique_ptr<Stream> stream, std::string preRead,
                                      const ServeFn& handler, const Timeouts& timeouts);

// Answers every request with 301 to the same target over https.
asio::awaitable<void> redirectHTTPHandler(Response& res, Request& req);

// True when `prefix` (the first bytes of a connection) starts with an HTTP method name;
// nullopt while it is still too short to tell.
std::optional<bool> looksLikePlainHttp(std::string_view prefix);

// The TLS 1.2 cipher suites offered: forward-secret AEAD only. TLS 1.3 keeps its own suites.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

class Server {
 public:
  // One context, possibly run by several threads: every connection gets a strand.
  explicit Server(asio::io_context& ioc);
  // Contexts each run by exactly one thread: the listener lives on the first, and accepted
  // connections go to the contexts in turn, so that requests on different threads share no
  // scheduler and need no strand.
  explicit Server(std::vector<asio::io_context*> contexts);
  ~Server();

  // Opens the listener on every IPv4 and IPv6 address (IPv4 only where IPv6 is missing).
  // On failure `reason` (when given) receives the system's text.
  bool listen(unsigned port, std::string* reason = nullptr);
  // Loads the PEM certificate chain and key; false when they do not form a usable pair,
  // with the TLS library's reason in `reason` when given.
  bool loadTls(const std::string& certFile, const std::string& keyFile,
               std::string* reason = nullptr);
  // A refused peer is closed as soon as it is accepted, before a byte is read.
  void setPeerFilter(PeerFilter filter) { peerFilter_ = std::move(filter); }
  // Starts accepting; plain HTTP, or TLS plus redirects when loadTls succeeded.
  void start(ServeFn handler);

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> dispatch(asio::ip::tcp::socket socket, ConnectionLimits::Slot slot);

  asio::io_context& ioc_;
  std::vector<asio::io_context*> contexts_;
  size_t nextContext_ = 0;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<ConnectionLimits> limits_;
  Timeouts timeouts_;
  PeerFilter peerFilter_;
  ServeFn handler_;
  ServeFn redirect_;
};

}  // namespace tavu::http
