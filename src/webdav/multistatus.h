#pragma once
// A 207 Multi-Status body written as a stream: each response goes out as it is made, so an
// answer about many resources never sits whole in memory.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tavu::http {
class Response;
}

namespace tavu::webdav {

namespace asio = boost::asio;

class MultiStatusWriter {
 public:
  explicit MultiStatusWriter(http::Response& res) : res_(res) {}

  // The status line, the head and the opening of the document.
  void begin();
  // The text of one <D:response> element (or any text inside the document).
  asio::awaitable<bool> write(std::string_view xml);
  // Room to build the next response in place; pass it to commit() afterwards.
  std::string& buffer() { return buf_; }
  asio::awaitable<bool> commit();
  asio::awaitable<bool> end();

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  http::Response& res_;
  std::string buf_;
};

// "HTTP/1.1 404 Not Found"
std::string statusLine(int status);

// A <D:response> with one href and a status.
std::string statusResponse(std::string_view href, int status);

// An XML answer in one piece: the declaration and `body`.
asio::awaitable<void> sendXml(http::Response& res, int status, std::string_view body);

// A <D:error> answer holding the named precondition element (with content, if any).
asio::awaitable<void> sendDavError(http::Response& res, int status, std::string_view condition,
                                   std::string_view content = {});

}  // namespace tavu::webdav
