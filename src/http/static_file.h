#pragma once
// Serving files and directories the way a static-file server does: content type, validators,
// conditional and range requests, directory pages.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::http {

namespace asio = boost::asio;
class Request;
class Response;

// Serves `realPath` for the request; redirects and directory links use the request's path.
// A Content-Type already set on `res` is kept.
asio::awaitable<void> serveFile(Response& res, Request& req, const std::string& realPath);

// Content type by the name's extension ("" when unknown).
std::string contentTypeByExtension(std::string_view fileName);
// Content type guessed from the first bytes of the content (at most 512 are looked at).
std::string sniffContentType(std::string_view head);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
  Whole,          // no usable Range: send the whole file with 200
  Partial,        // send `ranges` with 206
  Unsatisfiable,  // 416
};

struct RangeSet {
  RangeKind kind = RangeKind::Whole;
  std::vector<ByteRange> ranges;  // in request order, only for Partial
};

// More parts than this are answered with the whole file.
inline constexpr size_t kMaxRanges = 16;

// Interprets a Range header value for a file of `size` bytes. Malformed values, too many
// parts and parts that together exceed the file fall back to Whole.
RangeSet parseRanges(std::string_view header, uint64_t size);

// The three date formats HTTP accepts (IMF-fixdate, RFC 850, asctime), all in GMT.
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace tavu::http
