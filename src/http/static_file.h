#pragma once
// The static-file responder: a file on disk or a body held in memory, answered the way a
// static-file server does (content type, Last-Modified, conditional and range requests),
// and directories as their index.html or a page of links.
#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>

// The responder's parts, for handlers that use one of them directly.
#include "http/http_date.h"
#include "http/mime.h"
#include "http/plain_text.h"
#include "http/ranges.h"

namespace tavu::http {

namespace asio = boost::asio;
class Request;
class Response;

struct ServeOptions {
  // Answers of an active type (HTML, XHTML, SVG, XML, and the directory pages) carry
  // "Content-Security-Policy: sandbox": a document from a shared folder still displays, but
  // its scripts do not run with the rights of whoever opens it on our origin. Only the
  // program's own pages turn this off.
  bool sandboxActive = true;
  // What a stat of the real path shows, when the caller looked already (serveFile).
  const struct stat* known = nullptr;
  // The entry itself, opened already (an O_PATH descriptor will do; `known` is then its
  // fstat): what is served is read through it, never by the path, whose text then only
  // names the file and serves as the fallback where /proc is missing.
  int entryFd = -1;
  // The link-free path of that entry, for opening it again where /proc is missing.
  const std::string* entryPath = nullptr;
  // `entryFd` is a regular file opened for reading (O_RDONLY | O_NONBLOCK), and `known` its
  // fstat: it is read as it is.
  bool entryReadable = false;
};

// Serves `realPath` for the request; redirects and directory links use the request's path.
// A Content-Type already set on `res` is kept; an ETag already set there is the body's
// entity tag for If-Match, If-None-Match and If-Range (without one, only "*" matches).
asio::awaitable<void> serveFile(Response& res, Request& req, const std::string& realPath,
                                ServeOptions options = {});

// What serveFile answers for a path that cannot be looked at (errno `err`; nothing there by
// default), after the answers its text alone decides.
asio::awaitable<void> serveMissing(Response& res, Request& req, int err = ENOENT);

// A regular file by its real path, without the path rules of serveFile (no dot-dot check, no
// redirects, no directory pages): for handlers that resolved the request themselves (WebDAV
// GET, previews), where a file named index.html is just a file. Anything but a regular
// file is refused with 403.
asio::awaitable<void> serveRegularFile(Response& res, Request& req, const std::string& realPath,
                                       ServeOptions options = {});

// A body held in memory, served like a file of that name: the caller has already mapped
// the request to it, so no path rule (dot-dot, index.html, trailing slash) applies here.
struct MemoryFile {
  std::string_view name;   // its extension gives the content type, else the bytes are sniffed
  std::string_view bytes;  // must stay alive until the call completes, like `gzipped`
  time_t mtime = 0;        // Last-Modified and the validators; 0 when unknown
  // `bytes` as one gzip stream (optional): sent with "Content-Encoding: gzip" to clients that
  // accept it, ranges then counting in the compressed bytes.
  std::string_view gzipped;
};

// A Content-Type and an ETag already set on `res` count as for serveFile.
asio::awaitable<void> serveMemory(Response& res, Request& req, MemoryFile file,
                                  ServeOptions options = {});

// 304 with the validators already set (Last-Modified), without a Content-Type.
asio::awaitable<void> sendNotModified(Response& res);
// The answer to a failed open or stat: 404, 403 or 500 by the errno value.
asio::awaitable<void> sendSystemError(Response& res, int err);

}  // namespace tavu::http
