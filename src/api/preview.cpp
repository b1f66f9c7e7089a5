// GET /tavu/preview?file=<virtual path>: the thumbnail of a picture in the shared directories,
// made on first request.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>
#include <thread>

#include "api/error_reply.h"
#include "api/handlers.h"
#include "http/blocking.h"
#include "http/plain_text.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "preview/helper_pool.h"
#include "preview/image_preview.h"

namespace tavu {

namespace {

constexpr int kThumbnailSide = 64;

// Decoding is heavy on processor and memory, so a listing full of photos makes a few
// thumbnails at a time (one per helper process), off the I/O threads, however many requests
// wait.
boost::asio::thread_pool& thumbnailPool() {
  static boost::asio::thread_pool pool(imagepreview::thumbnailWorkers());
  return pool;
}

// The cache lives in the shared temporary directory, where anyone can put a file or a link
// under a cache name ahead of us; only a plain file of our own is served.
bool ownCacheFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

boost::asio::awaitable<void> notFound(http::Response& res) {
  co_await http::sendPlainText(res, 404, "404 page not found");  // exact text
}

}  // namespace

HandlerResult previewHandler(http::Response& res, http::Request& req, const http::Params&) {
  // The gate judged the request on the field "file" as the form parser gives it.
  std::optional<std::string> file = judgedPath(req);
  const std::string real = file ? req.judged->real.value_or(std::string()) : std::string();
  if (real.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  auto make = [real] {
    return imagepreview::GetPreviewImage(real, kThumbnailSide, kThumbnailSide);
  };
  const std::string cache = co_await runBlocking(thumbnailPool(), make);
  if (!ownCacheFile(cache)) {
    co_await notFound(res);
    co_return;
  }
  co_await http::serveRegularFile(res, req, cache);
}

}  // namespace tavu
