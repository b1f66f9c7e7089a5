#pragma once
// What the targets that drive whole requests share: a body served from memory, a connection
// that keeps what is written to it, a way to run one awaitable to its end, and a fixed
// server set-up (shared directories, accounts, rules, address lists) made once per process.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/stream.h"

namespace fuzzsupport {

namespace asio = boost::asio;

// A request body handed out in pieces of a fixed size, as a connection would.
class StringBody : public tavu::http::BodySource {
 public:
  StringBody(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk ? chunk : 1) {}
  asio::awaitable<size_t> read(asio::mutable_buffer buf) override {
    size_t n = std::min({chunk_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  bool done() const override { return pos_ == data_.size(); }
  bool failed() const override { return false; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A connection nothing more is read from; what the server writes is kept.
class MemoryStream : public tavu::http::Stream {
 public:
  MemoryStream() { peer_ = {asio::ip::make_address("127.0.0.1"), 40000}; }
  asio::awaitable<size_t> readSome(asio::mutable_buffer) override {
    status_.failure = tavu::http::IoFailure::closed;
    co_return 0;
  }
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    written.append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}

  std::string written;
};

// One event loop for the whole process, as the server has: work that a request hands to
// another thread (a zip's producer) may still hold on to it after the request has ended.
inline asio::io_context& loop() {
  static asio::io_context* ioc = new asio::io_context;
  return *ioc;
}

template <class T>
T runAwait(asio::awaitable<T> a) {
  asio::io_context& ioc = loop();
  ioc.restart();
  auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.run();
  return f.get();
}

inline void runAwait(asio::awaitable<void> a) {
  asio::io_context& ioc = loop();
  ioc.restart();
  auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.run();
  f.get();
}

// Reads fuzz input field by field: a byte, or a run up to a separator byte.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next '\n' (dropped), or everything left.
  std::string_view line() {
    size_t cut = rest_.find('\n');
    std::string_view out = rest_.substr(0, cut);
    rest_.remove_prefix(cut == std::string_view::npos ? rest_.size() : cut + 1);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The one set-up of the server the request targets judge against, made on first use:
//   shares  <tmp>/share with docs/ (a.txt, sub/b.txt), secret/ (s.txt), pub/ (index.html)
//           and top.txt; a link pub/tosecret -> ../secret
//   rules   the guest reads and writes the root, reads docs and pub, has nothing in secret;
//           "alice" (password "pw1") has everything; "bob" ("pw2") reads all, writes d*
//   address lists  empty (every address is served)
struct Setup {
  std::string root;   // the temporary directory that holds the share
  std::string share;  // the shared directory
};
const Setup& setup();

// Puts the share back as the set-up made it (what a request wrote is gone).
void resetShare();

// Whether `input` carries `marker` itself, plainly, percent-escaped or as XML character
// references: an answer may echo the request (a path, a Destination, a lock's owner), so a
// marker it holds then proves nothing about what the server read.
bool carries(std::string_view input, std::string_view marker);

}  // namespace fuzzsupport

namespace fuzzsupport {

// A connection that delivers the given bytes in pieces of `piece` bytes (all at once for 0),
// then ends; what the server writes is kept.
class PieceStream : public tavu::http::Stream {
 public:
  // What is written goes to `sink` when given (it then outlives the stream).
  PieceStream(std::string_view bytes, size_t piece, std::string* sink = nullptr)
      : bytes_(bytes), piece_(piece), sink_(sink ? sink : &written) {
    peer_ = {asio::ip::make_address("127.0.0.1"), 40000};
  }
  asio::awaitable<size_t> readSome(asio::mutable_buffer buf) override {
    if (!ok()) co_return 0;
    if (pos_ == bytes_.size()) {
      status_.failure = tavu::http::IoFailure::closed;
      co_return 0;
    }
    size_t n = std::min(bytes_.size() - pos_, buf.size());
    if (piece_) n = std::min(n, piece_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    sink_->append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}

  std::string written;

 private:
  std::string bytes_;
  size_t piece_;
  std::string* sink_;
  size_t pos_ = 0;
};

}  // namespace fuzzsupport
