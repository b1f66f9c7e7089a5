#include "http/request.h"

#include "http/stream.h"

namespace tavu::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (auto& [n, v] : fields_)
    if (iequals(n, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

std::string Request::remoteAddr() const { return endpointText(peer_); }

asio::awaitable<size_t> Request::readBody(asio::mutable_buffer buf) {
  if (!body_) co_return 0;
  auto r = co_await body_->read(buf);
  co_return r;
}

asio::awaitable<std::optional<std::string>> Request::readBodyAll(size_t limit) {
  std::string out;
  if (!body_) co_return out;
  char buf[16384];
  for (;;) {
    size_t n = co_await body_->read(asio::buffer(buf));
    if (n == 0) break;
    if (out.size() + n > limit) co_return std::nullopt;
    out.append(buf, n);
  }
  if (body_->failed()) co_return std::nullopt;
  co_return out;
}

}  // namespace tavu::http
