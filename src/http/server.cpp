#include "http/server.h"

#include "http/blocking.h"
#include "http/connection_limits.h"
#include "http/host_port.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/request_target.h"
#include "http/response.h"
#include "http/stream.h"
#include "log/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

namespace tavu::http {

using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Left-over body bytes a handler did not read are skipped up to this much to keep the
// connection; beyond, the connection is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;

// Control bytes of a logged value become \xNN, so a value never writes a line of its own.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The one line a failed connection leaves in the debug log. A peer that closes or resets is
// no failure and leaves none.
void reportFailure(const tcp::endpoint& peer, std::string_view step, const IoStatus& status) {
  if (status.failure == IoFailure::timedOut) {
    log::warn(endpointText(peer) + ": " + std::string(step) + " timed out");
  } else if (status.failure == IoFailure::error) {
    log::warn(endpointText(peer) + ": " + std::string(step) + " failed: " + status.detail);
  }
}

asio::awaitable<void> sendPlainError(Stream& stream, int status) {
  Response res(stream, false, false);
  res.setStatus(status);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Without keep-alive the response adds "Connection: close" itself.
  co_await res.send(std::to_string(status) + " " + std::string(reasonPhrase(status)));
}

class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, std::string_view preRead, const Timeouts& timeouts)
      : stream_(std::move(stream)), reader_(*stream_, timeouts, preRead) {}

  // The keep-alive loop: one request after the other until either side ends the connection.
  // Each request is served in this one coroutine: its head is read here (parsed at once when
  // its bytes are at hand), and the handler is the first coroutine the request adds.
  asio::awaitable<void> run(const ServeFn& handler) {
    HeadResult last = HeadResult::complete;
    for (;;) {
      IncomingRequest incoming(reader_);
      std::optional<HeadResult> step = incoming.startHead();
      while (!step) {
        size_t n = co_await stream_->readSome(incoming.readRoom());
        step = incoming.afterRead(n);
      }
      last = *step;
      if (last == HeadResult::tooLarge) {
        co_await sendPlainError(*stream_, 431);
      } else if (last == HeadResult::malformed) {
        co_await sendPlainError(*stream_, 400);
      }
      if (last != HeadResult::complete) break;

      // The request, the handler, the end of the response and of the body.
      const RequestHead& head = incoming.head();
      std::string& path = incoming.pathRoom();
      std::optional<TargetParts> target = splitRequestTarget(head.method, head.target, path);
      if (!target || (head.version >= 11 && !head.headers.has("Host"))) {
        co_await sendPlainError(*stream_, 400);
        break;
      }
      Request req({head.method, head.target, target->rawQuery, &path, &head.headers},
                  stream_->peer(), stream_->secure(), &incoming);
      Response res(*stream_, req.method() == "HEAD", head.keepAlive);
      if (head.version < 11) res.setHttp10();
      // A browser that once reached the server over TLS keeps to https for its name, so
      // nobody on the way can hand it a plain page (or take its session cookie) later.
      // Subdomains are left alone: on a LAN they are other people's machines.
      if (stream_->secure()) res.setHeader("Strict-Transport-Security", "max-age=31536000");
      std::string fault;
      try {
        co_await handler(res, req);
      } catch (const std::exception& e) {
        fault = e.what();
        if (fault.empty()) fault = "exception";
      } catch (...) {
        fault = "unknown exception";
      }
      if (!fault.empty()) {
        // A handler fault ends this connection only.
        log::error(endpointText(stream_->peer()) + ": " + printable(req.method()) + " " +
                   printable(req.path()) + " failed: " + printable(fault));
        if (!res.committed()) {
          res.setStatus(500);
          co_await res.send({});
        }
        break;
      }
      if (!res.committed()) co_await res.send({});
      if (!res.finishNow()) co_await res.finish();
      if (!res.keepAlive() || incoming.failed() || !stream_->ok()) break;
      // Most requests have no body, or the handler read all of it.
      if (incoming.done()) continue;
      if (!co_await incoming.skipRest(kDrainLimit)) break;
    }
    // The end of the keep-alive time is a normal end, not a failure.
    if (!stream_->ok() && last != HeadResult::idle) {
      const IoStatus& status = stream_->status();
      std::string_view step = status.writing                 ? "writing the response"
                              : last == HeadResult::complete ? "reading the request body"
                                                             : "reading the request head";
      reportFailure(stream_->peer(), step, status);
    }
    co_await stream_->close();
  }

 private:
  std::unique_ptr<Stream> stream_;
  RequestReader reader_;
};

bool decided(std::string_view prefix) { return looksLikePlainHttp(prefix).has_value(); }

void closeNow(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.close(ec);
}

// Answers a connection that is refused before anything of it was read, and closes it. A TLS
// client could not read a plain answer and is just closed.
void refuseAtAccept(tcp::socket& socket, bool tls, std::string_view statusLine,
                    std::string_view extraHeaders, std::string_view body) {
  if (!tls) {
    std::string reply = "HTTP/1.1 " + std::string(statusLine) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                        std::string(extraHeaders) + "Date: " + httpDate(std::time(nullptr)) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + std::string(body);
    boost::system::error_code ec;
    // A fresh socket's buffer takes this whole; the server never waits on a refused client.
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(asio::buffer(reply), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  closeNow(socket);
}

// What the gate answers a refused address, so the client sees the same either way.
void refusePeer(tcp::socket& socket, bool tls) {
  refuseAtAccept(socket, tls, "403 Forbidden", "X-Content-Type-Options: nosniff\r\n",
                 "Forbidden\n");  // exact text
}

// Beyond the connection limits.
void refuseBusy(tcp::socket& socket, bool tls) {
  refuseAtAccept(socket, tls, "503 Service Unavailable", "Retry-After: 10\r\n",
                 "503 Service Unavailable");
}

}  // namespace

asio::awaitable<void> serveConnection(std::unique_ptr<Stream> stream, std::string preRead,
                                      const ServeFn& handler, const Timeouts& timeouts) {
  Connection c(std::move(stream), preRead, timeouts);
  co_await c.run(handler);
}

std::optional<bool> looksLikePlainHttp(std::string_view prefix) {
  static constexpr std::string_view kMethods[] = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                  "PUT",     "DELETE", "TRACE", "CONNECT"};
  bool undecided = false;
  for (auto m : kMethods) {
    if (prefix.starts_with(m)) return true;
    if (m.starts_with(prefix)) undecided = true;
  }
  if (undecided) return std::nullopt;
  return false;
}

asio::awaitable<void> redirectHTTPHandler(Response& res, Request& req) {
  // Neither the Host text nor an absolute target may steer the client to another server.
  std::optional<std::string> location = httpsLocation(req.header("Host"), req.target());
  if (!location) {
    res.setStatus(400);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    co_await res.send("400 Bad Request");
    co_return;
  }
  res.setStatus(301);
  res.setHeader("Location", *location);
  co_await res.send({});
}

Server::Server(asio::io_context& ioc) : ioc_(ioc) {}
Server::Server(std::vector<asio::io_context*> contexts)
    : ioc_(*contexts.at(0)), contexts_(std::move(contexts)) {}
Server::~Server() = default;

namespace {

// The library's text as a reason inside a message, first letter in lower case.
std::string reasonText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void tellReason(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
}

}  // namespace

bool Server::listen(unsigned port, std::string* reason) {
  if (port > 65535) {
    tellReason(reason, "a port number is at most 65535");
    return false;
  }
  auto tryOpen = [&](const tcp::endpoint& ep, bool dual) -> boost::system::error_code {
    boost::system::error_code ec;
    auto a = std::make_unique<tcp::acceptor>(ioc_);
    a->open(ep.protocol(), ec);
    if (ec) return ec;
    a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (dual) a->set_option(asio::ip::v6_only(false), ec);
    a->bind(ep, ec);
    if (ec) return ec;
    a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    acceptor_ = std::move(a);
    return {};
  };
  auto p = static_cast<unsigned short>(port);
  auto ec = tryOpen(tcp::endpoint(tcp::v6(), p), true);
  if (!ec) return true;
  // IPv4 alone only where the machine has no IPv6; a port that someone holds on IPv6 is
  // taken, not half free.
  if (ec != asio::error::address_in_use && ec != asio::error::access_denied)
    ec = tryOpen(tcp::endpoint(tcp::v4(), p), false);
  if (!ec) return true;
  tellReason(reason, reasonText(ec));
  return false;
}

bool Server::loadTls(const std::string& certFile, const std::string& keyFile, std::string* reason) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    tellReason(reason, "the TLS library offers none of the cipher suites");
    return false;
  }
  // DHE suites need parameters; OpenSSL picks them to match the key's strength.
  SSL_CTX_set_dh_auto(native, 1);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) {
    tellReason(reason, certFile + ": " + reasonText(ec));
    return false;
  }
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    tellReason(reason, keyFile + ": " + reasonText(ec));
    return false;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    tellReason(reason, "the private key does not belong to the certificate");
    return false;
  }
  tls_ = std::move(ctx);
  return true;
}

void Server::start(ServeFn handler) {
  handler_ = std::move(handler);
  redirect_ = [](Response& res, Request& req) { return redirectHTTPHandler(res, req); };
  timeouts_ = Timeouts::fromEnvironment();
  size_t descriptors = raiseDescriptorLimit();
  limits_ = std::make_unique<ConnectionLimits>(kMaxConnectionsPerAddress,
                                               connectionsForDescriptors(descriptors));
  // The allocator keeps what a crowd's requests freed in the arenas of every thread, so after
  // a burst the process would stay at its peak; trimming walks the whole heap, off the I/O
  // threads.
  // A sanitized build brings the sanitizer's own allocator: the C library's arenas hold
  // nothing to give back there, and ThreadSanitizer's run-time was seen to crash while a
  // thread trimmed them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  limits_->onCrowdGone([] { asio::post(blockingPool(), [] { ::malloc_trim(0); }); });
#endif
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
}

asio::awaitable<void> Server::acceptLoop() {
  asio::steady_timer backoff(ioc_);
  for (;;) {
    // A connection's coroutine and its deadline timer never run at the same time: on a
    // context of one thread by itself, otherwise on a strand of the connection's own.
    boost::system::error_code ec;
    tcp::socket accepted(ioc_);
    if (contexts_.empty()) {
      auto [e, s] = co_await acceptor_->async_accept(asio::make_strand(ioc_), kNoThrow);
      ec = e;
      accepted = tcp::socket(std::move(s));
    } else {
      asio::io_context& target = *contexts_[nextContext_++ % contexts_.size()];
      auto [e, s] = co_await acceptor_->async_accept(target, kNoThrow);
      ec = e;
      accepted = tcp::socket(std::move(s));
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little and go on serving the others.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    tcp::socket socket(std::move(accepted));
    boost::system::error_code peerError;
    tcp::endpoint peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // gone already
    if (peerFilter_ && !peerFilter_(peer)) {
      refusePeer(socket, tls_ != nullptr);
      continue;
    }
    auto slot = limits_->admit(addressText(peer.address()));
    if (!slot) {
      refuseBusy(socket, tls_ != nullptr);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, dispatch(std::move(socket), std::move(slot)),
                   [peer](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       log::error(endpointText(peer) + ": connection failed: " + x.what());
                     } catch (...) {
                       log::error(endpointText(peer) + ": connection failed");
                     }
                   });
  }
}

// `slot` holds the connection's place in the limits until the coroutine ends.
asio::awaitable<void> Server::dispatch(tcp::socket socket, ConnectionLimits::Slot slot) {
  ConnectionLimits::Activity& activity = slot.activity();
  // The limits may end the connection to make room, and rank it by what it moves.
  auto watched = [&activity](std::unique_ptr<Stream> s) {
    s->watchActivity(&activity);
    activity.setCloser(s->closerFromAnyThread());
    return s;
  };
  if (!tls_) {
    co_await serveConnection(watched(makePlainStream(std::move(socket), timeouts_)), {}, handler_,
                             timeouts_);
    co_return;
  }
  // Read just enough to tell a plain HTTP request line from a TLS hello.
  boost::system::error_code peerError;
  tcp::endpoint peer = socket.remote_endpoint(peerError);
  std::string pre;
  auto sniffing = std::make_shared<tcp::socket*>(&socket);
  activity.setCloser([ex = socket.get_executor(), weak = std::weak_ptr<tcp::socket*>(sniffing)] {
    asio::post(ex, [weak] {
      boost::system::error_code ec;
      if (auto s = weak.lock()) (*s)->cancel(ec);
    });
  });
  IoStatus sniffed = co_await readPrefix(socket, pre, decided, timeouts_.firstBytes);
  activity.setCloser({});
  sniffing.reset();
  if (sniffed.failure != IoFailure::none || activity.shed) {
    if (!activity.shed) reportFailure(peer, "reading the first bytes", sniffed);
    closeNow(socket);
    co_return;
  }
  if (*looksLikePlainHttp(pre)) {
    co_await serveConnection(watched(makePlainStream(std::move(socket), timeouts_)), std::move(pre),
                             redirect_, timeouts_);
    co_return;
  }
  auto s = co_await makeTlsStream(std::move(socket), *tls_, std::move(pre), timeouts_);
  if (!s->ok()) {
    reportFailure(peer, "the TLS handshake", s->status());
    co_await s->close();
    co_return;
  }
  co_await serveConnection(watched(std::move(s)), {}, handler_, timeouts_);
}

}  // namespace tavu::http
