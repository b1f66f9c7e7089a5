#include "http/directory_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "fs/own_names.h"
#include "http/conditional.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace tavu::http {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

asio::awaitable<void> writePage(Response& res, std::vector<DirectoryEntry> entries, time_t mtime,
                                ServeOptions options) {
  if (mtime != 0) res.setHeader("Last-Modified", httpDate(mtime));
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  if (options.sandboxActive) res.setHeader("Content-Security-Policy", "sandbox");
  co_await res.send(directoryPageBody(std::move(entries)));
}

}  // namespace

std::string directoryPageBody(std::vector<DirectoryEntry> entries) {
  std::sort(entries.begin(), entries.end());
  std::string body = "<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string shown = isDir ? name + "/" : name;
    std::string href = escapePath(shown);
    // "a:b" would read as a URL scheme; "./" keeps it a relative path.
    if (href.find(':') != std::string::npos) href.insert(0, "./");
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(shown) + "</a>\n";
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
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    co_await sendSystemError(res, err);
    co_return;
  }
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    co_await sendPlainText(res, 500, "500 Internal Server Error");
    co_return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    co_await sendPlainText(res, 500, "500 Internal Server Error");
    co_return;
  }
  // Checked before the entries are read: a page the client holds costs no directory walk.
  time_t mtime = st.st_mtime;
  if (notModifiedSince(conditionsOf(req), mtime)) {
    co_await sendNotModified(res);
    co_return;
  }

  std::vector<DirectoryEntry> entries;
  bool readFailed = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      readFailed = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || isOwnName(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat es {};
      isDir = ::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  d.reset();
  if (readFailed) {
    co_await sendPlainText(res, 500, "Error reading directory");
    co_return;
  }
  co_await writePage(res, std::move(entries), mtime, options);
}

}  // namespace tavu::http
