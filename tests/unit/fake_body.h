#pragma once
// A request body for unit tests: served in pieces of a fixed size, as a connection would,
// and optionally broken off after `failAt` bytes. Plus a way to run one awaitable to its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "http/request.h"

namespace tavutest {

class StringBody : public tavu::http::BodySource {
 public:
  StringBody(std::string data, size_t chunk, size_t failAt = std::string::npos)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}
  boost::asio::awaitable<size_t> read(boost::asio::mutable_buffer buf) override {
    if (pos_ >= failAt_) {
      failed_ = true;
      co_return 0;
    }
    size_t n = std::min({chunk_, buf.size(), data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    ++reads;
    co_return n;
  }
  bool done() const override { return pos_ == data_.size(); }
  bool failed() const override { return failed_; }

  int reads = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t failAt_;
  size_t pos_ = 0;
  bool failed_ = false;
};

template <class T>
T runAwait(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return f.get();
}

}  // namespace tavutest
