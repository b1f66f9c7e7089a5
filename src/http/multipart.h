#pragma once
// A streaming reader of multipart bodies: it takes the body in pieces of any size as they
// arrive and reports each part's header fields, its content in pieces, and its end. Nothing
// but the current part's header block and a boundary's worth of look-ahead is kept.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavu::http {

// Header fields of one part, in arrival order.
using PartHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of the field (names compare without regard to letter case), or nullopt.
// Header syntax shared by part headers, parameters and cookies: spaces and tabs, tokens.
bool isHeaderSpace(char c);
bool isTokenChar(char c);

std::optional<std::string_view> partHeader(const PartHeaders& headers, std::string_view name);

// A header value with parameters, as in Content-Type and Content-Disposition.
struct HeaderParams {
  std::string value;  // the part before the first ';', lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  // The first parameter of that (lower-case) name.
  std::optional<std::string> get(std::string_view name) const;
};

// nullopt when the text is not a value with parameters (an unterminated quoted string, a
// parameter without a name).
std::optional<HeaderParams> parseHeaderParams(std::string_view text);

class MultipartParser {
 public:
  // A handler that returns false stops the parser, which then counts as failed.
  struct Events {
    std::function<bool(const PartHeaders&)> partBegin;
    std::function<bool(std::string_view)> partData;
    std::function<bool()> partEnd;
  };

  // An empty boundary or one longer than the 70 characters multipart allows makes a parser
  // that fails at once.
  MultipartParser(std::string_view boundary, Events events);

  // Takes the next piece of the body; false once the body turned out malformed. The content
  // is handed on in slices of `chunk` itself where it can be: only a short tail that cannot
  // be decided yet (a possible delimiter, an unfinished header line) is kept for the next
  // piece.
  bool feed(std::string_view chunk);
  // Ends the body; true when it was well formed up to its closing delimiter.
  bool finish();
  // The closing delimiter has been seen: what follows is epilogue and can be left unread.
  bool done() const { return state_ == State::Epilogue; }
  bool failed() const { return state_ == State::Failed; }

  static constexpr size_t kMaxBoundary = 70;
  // Bytes of header lines one part may have.
  static constexpr size_t kHeaderLimit = 16 * 1024;

 private:
  enum class State { Preamble, Headers, Body, Epilogue, Failed };
  enum class After { NeedMore, NotDelimiter, Close, Next };

  // Parses what `data` allows; the bytes used, or npos once the body is malformed.
  size_t run(std::string_view data);
  bool scanForDelimiter(std::string_view data, size_t& pos);
  size_t findDelimiter(std::string_view data, size_t from) const;
  bool readHeaderLine(std::string_view data, size_t& pos, bool& more);
  After afterDelimiter(std::string_view data, size_t at, size_t& next) const;
  bool fail();

  std::string delimiter_;  // CRLF "--" boundary
  // Horspool's skip for each byte value: how far the search may move when that byte sits
  // under the delimiter's last position (the delimiter is at most 74 bytes long).
  unsigned char skip_[256] = {};
  Events events_;
  State state_ = State::Preamble;
  std::string held_;  // the undecided tail of the earlier pieces
  PartHeaders headers_;
  size_t headerBytes_ = 0;
};

}  // namespace tavu::http
