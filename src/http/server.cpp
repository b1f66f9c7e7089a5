#include "http/server.h"

#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace tavu::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
// Left-over body bytes a handler did not read are skipped up to this much to keep the
// connection; beyond, the connection is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class Connection final : public BodySource {
 public:
  Connection(std::unique_ptr<Stream> stream, std::string preRead) : stream_(std::move(stream)) {
    if (!preRead.empty()) {
      auto b = buffer_.prepare(preRead.size());
      std::memcpy(b.data(), preRead.data(), preRead.size());
      buffer_.commit(preRead.size());
    }
  }

  asio::awaitable<void> run(const ServeFn& handler) {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);
      failed_ = false;
      continueSent_ = false;
      int headerStatus = co_await readHeader();
      if (headerStatus < 0) break;  // the peer went away
      if (headerStatus > 0) {
        co_await sendPlainError(headerStatus);
        break;
      }
      bool ok = co_await serveOne(handler);
      if (!ok) break;
    }
    stream_->shutdown();
  }

  asio::awaitable<size_t> read(asio::mutable_buffer out) override {
    if (failed_ || !parser_ || parser_->is_done()) co_return 0;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      bool ok = co_await stream_->writeAll(asio::buffer(kContinue.data(), kContinue.size()));
      if (!ok) {
        failed_ = true;
        co_return 0;
      }
    }
    for (;;) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      beast::error_code ec;
      if (buffer_.size() > 0) {
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
      } else if (!parser_->is_done()) {
        ec = bhttp::error::need_more;
      }
      size_t produced = out.size() - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (produced == 0) {
          bool ok = co_await fill();
          if (!ok) {
            failed_ = true;
            co_return 0;
          }
          continue;
        }
      }
      if (ec) {
        failed_ = true;
        co_return 0;
      }
      if (produced > 0 || parser_->is_done()) co_return produced;
    }
  }

  bool done() const override { return parser_ && parser_->is_done(); }
  bool failed() const override { return failed_; }

 private:
  asio::awaitable<bool> fill() {
    auto b = buffer_.prepare(64 * 1024);
    size_t n = co_await stream_->readSome(b);
    if (n == 0) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // 0: header complete; -1: connection over; otherwise the status to answer with.
  asio::awaitable<int> readHeader() {
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!ec && parser_->is_header_done()) co_return 0;
        if (ec == bhttp::error::header_limit) co_return 431;
        if (ec && ec != bhttp::error::need_more) co_return 400;
        if (buffer_.size() > kHeaderLimit + 4096) co_return 431;
      }
      bool ok = co_await fill();
      if (!ok) co_return -1;
    }
  }

  asio::awaitable<void> sendPlainError(int status) {
    Response res(*stream_, false, false);
    res.setStatus(status);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    // Without keep-alive the response adds "Connection: close" itself.
    co_await res.send(std::to_string(status) + " " + std::string(reasonPhrase(status)));
  }

  // Serves the request whose header was just read; false when the connection must close.
  asio::awaitable<bool> serveOne(const ServeFn& handler) {
    auto& msg = parser_->get();
    std::string method(msg.method_string());
    std::string target(msg.target());
    Headers headers;
    for (auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
    bool keepAlive = parser_->keep_alive();
    expectContinue_ = iequals(headers.get("Expect"), "100-continue");

    // The path: origin form "/p?q", absolute form "http://host/p?q", "*", or for CONNECT the
    // authority form "host:port", which names no path at all: such a request still reaches
    // the handler (and gets the router's 404, or the redirect), like any other.
    std::string_view t = target;
    bool authorityForm = false;
    if (!t.starts_with("/") && t != "*") {
      auto scheme = t.find("://");
      if (scheme != std::string_view::npos) {
        auto slash = t.find('/', scheme + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      } else if (method == "CONNECT" && !t.empty()) {
        authorityForm = true;
        t = {};
      }
    }
    std::string_view rawPath = t, rawQuery;
    if (auto q = t.find('?'); q != std::string_view::npos) {
      rawPath = t.substr(0, q);
      rawQuery = t.substr(q + 1);
    }
    auto path = decodePath(rawPath);
    if (!path || (msg.version() >= 11 && !headers.has("Host")) ||
        (!authorityForm && !rawPath.starts_with("/") && rawPath != "*")) {
      co_await sendPlainError(400);
      co_return false;
    }

    Request req(std::move(method), std::move(target), std::move(*path), std::string(rawQuery),
                std::move(headers), stream_->peer(), stream_->secure(), this);
    Response res(*stream_, req.method() == "HEAD", keepAlive);
    if (msg.version() < 11) res.setHttp10();
    bool threw = false;
    try {
      co_await handler(res, req);
    } catch (const std::exception&) {
      threw = true;
    }
    if (threw) {
      // A handler fault ends this connection only.
      if (!res.committed()) {
        res.setStatus(500);
        co_await res.send({});
      }
      co_return false;
    }
    if (!res.committed()) co_await res.send({});
    co_await res.finish();
    if (!res.keepAlive() || failed_) co_return false;
    auto r = co_await drainBody();
    co_return r;
  }

  asio::awaitable<bool> drainBody() {
    size_t skipped = 0;
    char sink[16384];
    expectContinue_ = false;  // the client waits for our answer, not for a go-ahead
    while (!parser_->is_done()) {
      size_t n = co_await read(asio::buffer(sink));
      if (n == 0) co_return parser_->is_done() && !failed_;
      skipped += n;
      if (skipped > kDrainLimit) co_return false;
    }
    co_return true;
  }

  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool failed_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

asio::awaitable<void> serveConnection(std::unique_ptr<Stream> stream, std::string preRead,
                                      const ServeFn& handler) {
  Connection c(std::move(stream), std::move(preRead));
  co_await c.run(handler);
}

}  // namespace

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
  res.setStatus(301);
  res.setHeader("Location",
                "https://" + std::string(req.header("Host")) + std::string(req.target()));
  co_await res.send({});
}

Server::Server(asio::io_context& ioc) : ioc_(ioc) {}
Server::~Server() = default;

bool Server::listen(unsigned port) {
  if (port > 65535) return false;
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
  if (ec == asio::error::address_in_use || ec == asio::error::access_denied) return false;
  return !tryOpen(tcp::endpoint(tcp::v4(), p), false);
}

bool Server::loadTls(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use,
                   ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return false;
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return false;
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return false;
  tls_ = std::move(ctx);
  return true;
}

void Server::start(ServeFn handler) {
  handler_ = std::move(handler);
  redirect_ = [](Response& res, Request& req) { return redirectHTTPHandler(res, req); };
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
}

asio::awaitable<void> Server::acceptLoop() {
  asio::steady_timer backoff(ioc_);
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little and go on serving the others.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(ioc_, dispatch(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::dispatch(tcp::socket socket) {
  if (!tls_) {
    co_await serveConnection(makePlainStream(std::move(socket)), {}, handler_);
    co_return;
  }
  // Read just enough to tell a plain HTTP request line from a TLS hello.
  std::string pre;
  for (;;) {
    char buf[16];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec || n == 0) co_return;
    pre.append(buf, n);
    auto plain = looksLikePlainHttp(pre);
    if (!plain) continue;
    if (*plain) {
      co_await serveConnection(makePlainStream(std::move(socket)), std::move(pre), redirect_);
    } else {
      auto s = co_await makeTlsStream(std::move(socket), *tls_, std::move(pre));
      if (s) co_await serveConnection(std::move(s), {}, handler_);
    }
    co_return;
  }
}

}  // namespace tavu::http
