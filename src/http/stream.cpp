#include "http/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavu::http {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

class PlainStream final : public Stream {
 public:
  explicit PlainStream(tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ec;
    peer_ = socket_.remote_endpoint(ec);
    socket_.set_option(tcp::no_delay(true), ec);
  }

  asio::awaitable<size_t> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
    co_return ec ? 0 : n;
  }

  asio::awaitable<bool> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(socket_, buf, kNoThrow);
    co_return !ec;
  }

  // The kernel copies file pages straight to the socket; the coroutine waits only when the
  // socket buffer is full.
  asio::awaitable<bool> sendFile(int fd, off_t offset, size_t len) override {
    socket_.native_non_blocking(true);
    while (len > 0) {
      ssize_t n = ::sendfile(socket_.native_handle(), fd, &offset, len);
      if (n > 0) {
        len -= static_cast<size_t>(n);
        continue;
      }
      if (n == 0) co_return false;  // the file is shorter than promised
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return false;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
      if (ec) co_return false;
    }
    co_return true;
  }

  void shutdown() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(tcp::socket s, asio::ssl::context& ctx) : stream_(std::move(s), ctx) {
    boost::system::error_code ec;
    peer_ = stream_.next_layer().remote_endpoint(ec);
    stream_.next_layer().set_option(tcp::no_delay(true), ec);
  }

  asio::awaitable<bool> handshake(const std::string& preRead) {
    auto [ec, used] = co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                                       asio::buffer(preRead), kNoThrow);
    co_return !ec;
  }

  asio::awaitable<size_t> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, kNoThrow);
    co_return ec ? 0 : n;
  }

  asio::awaitable<bool> writeAll(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(stream_, buf, kNoThrow);
    co_return !ec;
  }

  bool secure() const override { return true; }

  void shutdown() override {
    boost::system::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
  }

 private:
  asio::ssl::stream<tcp::socket> stream_;
};

}  // namespace

// Encrypted streams cannot use sendfile: read the file in bounded pieces.
asio::awaitable<bool> Stream::sendFile(int fd, off_t offset, size_t len) {
  std::vector<char> buf(std::min<size_t>(len, 256 * 1024));
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min(len, buf.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    bool ok = co_await writeAll(asio::buffer(buf.data(), static_cast<size_t>(n)));
    if (!ok) co_return false;
    offset += n;
    len -= static_cast<size_t>(n);
  }
  co_return true;
}

std::unique_ptr<Stream> makePlainStream(tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

asio::awaitable<std::unique_ptr<Stream>> makeTlsStream(tcp::socket socket,
                                                       asio::ssl::context& ctx,
                                                       std::string preRead) {
  auto s = std::make_unique<TlsStream>(std::move(socket), ctx);
  bool ok = co_await s->handshake(preRead);
  if (!ok) {
    s->shutdown();
    co_return nullptr;
  }
  co_return s;
}

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string addr = addressText(ep.address());
  bool v6 = addr.find(':') != std::string::npos;
  return (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
}

}  // namespace tavu::http
