#pragma once
// A connection's byte stream, plain TCP or TLS, behind one interface so that the request
// loop, the handlers and the file sender are written once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace boost::asio::ssl {
class context;
}

namespace tavu::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read into `buf`; 0 at end of stream or on error.
  virtual asio::awaitable<size_t> readSome(asio::mutable_buffer buf) = 0;
  // Writes every byte; false when the peer is gone.
  virtual asio::awaitable<bool> writeAll(asio::const_buffer buf) = 0;
  // Sends `len` bytes of the open file `fd` from `offset`; false when the peer is gone or the
  // file cannot be read.
  virtual asio::awaitable<bool> sendFile(int fd, off_t offset, size_t len);
  virtual void shutdown() = 0;
  virtual bool secure() const { return false; }
  const tcp::endpoint& peer() const { return peer_; }

 protected:
  tcp::endpoint peer_;
};

std::unique_ptr<Stream> makePlainStream(tcp::socket socket);
// Runs the TLS handshake (`preRead` holds bytes already taken from the socket); nullptr when
// it fails.
asio::awaitable<std::unique_ptr<Stream>> makeTlsStream(tcp::socket socket,
                                                       asio::ssl::context& ctx,
                                                       std::string preRead);

// "a.b.c.d:port" for IPv4 (also IPv4-mapped IPv6 peers), "[addr]:port" for IPv6.
std::string endpointText(const tcp::endpoint& ep);
// The plain address part: "a.b.c.d" or the IPv6 text.
std::string addressText(const asio::ip::address& a);

}  // namespace tavu::http
