/*
 * Answers a request for a directory with an HTML list of links. sendDirectory() opens and reads a
 * real directory, while sendDirectoryPage() takes entries the caller already has; both test
 * If-Modified-Since first and then share writePage(), which sets the headers and sends the
 * finished body. Each failure sends its own answer and ends the coroutine, so one response goes
 * out per call.
 */
#include "http/directory_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "fs/unique_fd.h"
#include "http/conditional.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "text/text.h"

namespace tavu::http {

namespace {

asio::awaitable<void> writePage(Response& res, std::vector<DirectoryEntry> entries, time_t mtime,
                                ServeOptions options) {
  if (mtime != 0) res.setHeader("Last-Modified", httpDate(mtime));
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  if (options.sandboxActive) res.setHeader("Content-Security-Policy", "sandbox");
  co_await res.send(directoryPageBody(std::move(entries)));
}

}  // namespace

std::string directoryPageBody(std::vector<DirectoryEntry> entries) {
  // Orders by the bytes of the name, without the "/" added below, so directories and files are
  // mixed.
  std::sort(entries.begin(), entries.end());
  std::string body = "<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    std::string href = escapePath(shown);
    // "a:b" would read as a URL scheme; "./" keeps it a relative path.
    if (href.find(':') != std::string::npos) href.insert(0, "./");
    // The link is escaped twice for two readers: escapePath() for the URL, escapeHtml() for the
    // attribute around it. The visible text needs only the second.
    body += "<a href=\"" + text::escapeHtml(href) + "\">" + text::escapeHtml(shown) + "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

asio::awaitable<void> sendDirectoryPage(Response& res, const Request& req,
                                        std::vector<DirectoryEntry> entries, time_t mtime,
                                        ServeOptions options) {
  if (notModifiedSince(conditionsOf(req), mtime)) {
    co_await sendNotModified(res);
    co_return;
  }
  co_await writePage(res, std::move(entries), mtime, options);
}

asio::awaitable<void> sendDirectory(Response& res, const Request& req, const std::string& dir,
                                    ServeOptions options) {
  // With an entryFd the directory comes from that descriptor and `dir` is not used.
  fs::UniqueFd fd = options.entryFd >= 0
                        ? fs::reopen(options.entryFd, O_RDONLY | O_DIRECTORY,
                                     options.entryPath ? *options.entryPath : std::string())
                        : fs::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  fs::DirReader reader(std::move(fd));
  if (!reader.isOpen()) {
    co_await sendPlainText(res, 500, "500 Internal Server Error");
    co_return;
  }
  struct stat st {};
  // Asks the descriptor that is then read, not the path, so the time and the entries belong to the
  // same directory even if the path is replaced meanwhile.
  if (::fstat(reader.fd(), &st) != 0) {
    co_await sendPlainText(res, 500, "500 Internal Server Error");
    co_return;
  }
  // Checked before the entries are read: a page the client holds costs no directory walk.
  time_t mtime = st.st_mtime;
  if (notModifiedSince(conditionsOf(req), mtime)) {
    co_await sendNotModified(res);
    co_return;
  }

  // The whole list is read before anything is sent, so a read error can still become a 500 instead
  // of a page cut short.
  std::optional<std::vector<fs::DirEntry>> read = reader.readAll({.skipOwnNames = true});
  reader.close();  // not held open while the page goes out
  if (!read) {
    co_await sendPlainText(res, 500, "Error reading directory");
    co_return;
  }
  std::vector<DirectoryEntry> entries;
  entries.reserve(read->size());
  // Since links are not followed, a symbolic link to a directory is listed without the final "/".
  for (fs::DirEntry& e : *read)
    entries.push_back({std::move(e.name), e.type == fs::EntryType::Directory});
  co_await writePage(res, std::move(entries), mtime, options);
}

}  // namespace tavu::http
