#pragma once
// One HTTP request as the handlers see it. The body is read only when a handler asks for it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/unique_fd.h"

namespace tavu::http {

namespace asio = boost::asio;

// Header fields in arrival order; names compare without regard to letter case. A field is
// either a view of bytes someone else keeps (the connection's read buffer, for the head it
// just read) or a copy the list holds itself.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  Headers() = default;
  Headers(const Headers& other) { *this = other; }
  Headers& operator=(const Headers& other);
  // The list's own copies stay where they are (list nodes never move), so the views of them
  // stay good.
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;

  // Copies the name and the value.
  void add(std::string_view name, std::string_view value);
  // Keeps views: the bytes must outlive the list (or its next clear()).
  void addView(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
  // Empties the list and keeps its room for the next request.
  void clear() {
    fields_.clear();
    owned_.clear();
  }
  void reserve(size_t n) { fields_.reserve(n); }
  // First value, or the empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }
  // The bytes at [from, from + size) were moved to `to`: the views of them follow.
  void moveViews(const char* from, size_t size, const char* to);

 private:
  std::vector<Field> fields_;
  std::forward_list<std::string> owned_;
};

bool iequals(std::string_view a, std::string_view b);

// A file part of a multipart body: in memory while the request's file parts stay within
// 1 MiB in all (and the server's within its budget), otherwise spooled to a temporary file
// that goes when the request ends.
struct FilePart {
  std::string fileName;     // as the client sent it
  std::string contentType;  // of the part
  uint64_t size = 0;
  std::string data;         // the content, when in memory
  std::string spooledPath;  // the temporary file, when spooled
  bool sunk = false;        // the content went to the descriptor a FileSink gave
  bool inMemory() const { return spooledPath.empty() && !sunk; }
};

// Where a file part's content goes instead of memory or a spool file, asked when the part's
// head is known: a descriptor to append the content to, or -1 to keep it as usual. The
// descriptor stays its giver's.
using FileSink = std::function<int(const std::string& field, const FilePart& part)>;

class FormData;      // parsed form values and file parts (form.h)
struct FormReading;  // a multipart body read so far

// Where the body bytes come from (the connection's parser).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Bytes of decoded body into `buf`; 0 at the end of the body or on an error (see failed()).
  virtual asio::awaitable<size_t> read(asio::mutable_buffer buf) = 0;
  virtual bool done() const = 0;
  virtual bool failed() const = 0;
  // Bytes of body still to come, when the body announced its length.
  virtual std::optional<uint64_t> sizeLeft() const { return std::nullopt; }
};

// What the gate judged a request's access on: the virtual path its route's rule names and
// the top-level entry the rules were looked up for. Handlers take their path from here
// instead of reading and decoding the field again.
struct JudgedTarget {
  std::string path;
  std::string top;      // the top path of `path`, "/" for the root
  bool decoded = true;  // false when the field's escapes were malformed (`path` is then empty)
  // The real path the gate mapped `path` to (empty when it maps to none); unset when the
  // gate judged by the root without mapping.
  std::optional<std::string> real;
  // Whether `path` really reaches the server's own state folder, or a directory it lies in.
  bool inStateDir = false;
  bool holdsStateDir = false;
  // The request names nothing its account may see (another's resumable upload, an unknown
  // one): answered as a missing entry, whatever the masks.
  bool unseen = false;
  // The request may put an entry in the place of one at `path`: the mask must allow removing
  // as well.
  bool replaces = false;
  // For a route that serves the entry itself: what a stat of `real` showed when the gate
  // looked at it (the entry exists and no link is on the way), so the handler need not walk
  // the path once more.
  std::optional<struct stat> realStat;
  // The path the top was judged on: `real` with every link on the way followed (elements that
  // do not exist kept as written), so no link lies on it. Unset when it could not be resolved
  // (`reachError` says why) or the gate judged by the root. Handlers act on the entry through
  // `entry`, or open this path refusing links: a link swapped in after the judgement then
  // makes the open fail instead of leading elsewhere.
  std::optional<std::string> resolved;
  int reachError = 0;
  // O_PATH descriptor of the entry `resolved` names, when it exists (a route that acts on the
  // entry itself holds the link, not what it leads to); `realStat` is its fstat. Shared so
  // that the record stays copyable.
  std::shared_ptr<const fs::UniqueFd> entry;
  // `entry` was opened for reading (a regular file, for a route that reads it): the handler
  // reads it as it is instead of opening it again.
  bool entryReadable = false;
  // O_PATH descriptor of the directory `resolved` lies in, when that exists and the entry
  // does not, or the route acts on the entry itself (a rename, a removal).
  std::shared_ptr<const fs::UniqueFd> parent;
};

// For a request through a share link: the link the gate found and where below its shared
// entry the request is.
struct JudgedShare {
  std::string token;
  std::string creator;         // whose rights the link lends: the operation log names them
  std::string base;            // the link's own path, "/s/<token>"
  std::string sharedPath;      // the shared entry's virtual path, cleaned ("/docs/a.txt")
  std::string rel;             // the path below it ("" for the entry itself), no "." or ".."
  bool trailingSlash = false;  // the request's path ends with "/"
  int64_t expiresMs = 0;
  bool hasPassword = false;
  std::string salt, passwordDigest, unlock;  // of the link, for the password form
};

class Request {
 public:
  // A request that keeps its own copies of everything (for callers that make one up).
  Request(std::string method, std::string target, std::string path, std::string rawQuery,
          Headers headers, asio::ip::tcp::endpoint peer, bool secure, BodySource* body);

  // What a request borrows from the connection that read it: views of the head in the read
  // buffer and the connection's decoded path and header list, all good until the connection
  // reads its next request, which it does only once this request is gone.
  struct Borrowed {
    std::string_view method;
    std::string_view target;
    std::string_view rawQuery;
    const std::string* path = nullptr;
    const Headers* headers = nullptr;
  };
  Request(const Borrowed& parts, const asio::ip::tcp::endpoint& peer, bool secure, BodySource* body)
      : method_(parts.method),
        target_(parts.target),
        rawQuery_(parts.rawQuery),
        path_(parts.path),
        headers_(parts.headers),
        peer_(peer),
        secure_(secure),
        body_(body) {}

  std::string_view method() const { return method_; }
  // As on the request line, not decoded.
  std::string_view target() const { return target_; }
  // Percent-decoded path without the query.
  const std::string& path() const { return *path_; }
  std::string_view rawQuery() const { return rawQuery_; }
  std::string_view header(std::string_view name) const { return headers_->get(name); }
  const Headers& headers() const { return *headers_; }
  const asio::ip::tcp::endpoint& peerEndpoint() const { return peer_; }
  // "a.b.c.d:port" (IPv4-mapped peers as plain IPv4) or "[addr]:port".
  std::string remoteAddr() const;
  bool secure() const { return secure_; }

  // Body access: decoded bytes (chunked transfer undone). 0 at the end.
  asio::awaitable<size_t> readBody(asio::mutable_buffer buf);
  // The whole body when it holds at most `limit` bytes; nullopt when larger or broken.
  asio::awaitable<std::optional<std::string>> readBodyAll(size_t limit);
  bool bodyFailed() const { return body_ && body_->failed(); }
  // Whether the body holds at most `limit` bytes: a body of announced length is judged by
  // that, unread; any other is read into memory (up to `limit`) and served from there. False
  // as well when the body broke.
  asio::awaitable<bool> bodyWithin(size_t limit);
  // The whole body has been read (or there is none).
  bool bodyDone() const { return !body_ || body_->done(); }

  // First value of a query-string field, query-component decoded (nullopt when absent; a
  // malformed escape makes the pair unusable, as if absent).
  std::optional<std::string> queryValue(std::string_view name) const;
  // First value of a form field: the body's fields (URL-encoded or multipart) come before the
  // query string's. A multipart body is read only as far as the field, so a decision on it
  // can be made before the file parts that follow it arrive.
  asio::awaitable<std::optional<std::string>> formValue(std::string_view name);
  // Every value of a form field, the body's first: the whole form is read (a field may be
  // repeated anywhere in it).
  asio::awaitable<std::vector<std::string>> formValues(std::string_view name);
  // First value of a body field among the fields read so far, without reading on: what a
  // FileSink may go by, since the fields before a file part have been read when it is asked.
  std::optional<std::string> formValueReadSoFar(std::string_view name) const;
  // First file part of that field name; nullptr when there is none.
  asio::awaitable<FilePart*> formFile(std::string_view name);
  // File parts not read yet, and the one being read while nothing of it went to a spool
  // file, go to `sink` (which must outlive the reading of the body).
  void sinkFileParts(FileSink sink);
  // Parses the form once; false when the body was malformed or too large (what was parsed
  // before the fault stays available).
  asio::awaitable<bool> parseForm();
  // The system error that kept a file part of the body from being stored (0 when none), and
  // the spool file concerned (empty for a part that went to the sink).
  int fileWriteError() const;
  std::string fileWriteErrorPath() const;

  // Cookie value by name (first one), nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;
  // Every cookie of the request in order.
  std::vector<std::pair<std::string, std::string>> cookies() const;

  // The account the gate identified ("" for the guest).
  std::string account;
  // Set by the gate for every route whose access is masked.
  std::optional<JudgedTarget> judged;
  // For a route judged on every value of a field: the targets after the first, in order.
  std::vector<JudgedTarget> judgedMore;
  // What the gate judged the destination of a move or a copy on (a WebDAV Destination, the
  // folder of a move), opened as `judged` is.
  std::optional<JudgedTarget> judgedDestination;
  // Set by the gate for a request through a share link.
  std::optional<JudgedShare> judgedShare;

 private:
  // The copies of a request that owns its parts; on the heap, so that the views and pointers
  // to them stay good when the request is moved.
  struct Owned {
    std::string method, target, path, rawQuery;
    Headers headers;
  };
  std::unique_ptr<Owned> owned_;
  std::string_view method_;
  std::string_view target_;
  std::string_view rawQuery_;
  const std::string* path_;
  const Headers* headers_;
  asio::ip::tcp::endpoint peer_;
  bool secure_;
  BodySource* body_;
  std::unique_ptr<BodySource> held_;  // the body read by bodyWithin, when it read it
  // Reads the body until `found` holds or it ends; then the query string's values follow the
  // body's. False when the body was malformed or too large.
  template <class Found>
  asio::awaitable<bool> readForm(Found found, size_t readSize);
  asio::awaitable<bool> readFormUntilValue(std::string_view name);

  std::shared_ptr<FormData> form_;        // parsed on first use; owns the spooled files
  std::shared_ptr<FormReading> reading_;  // while a multipart body is partly read
  FileSink sink_;                         // set before the form was started
  bool formDone_ = false;
  bool formOk_ = false;
};

}  // namespace tavu::http
