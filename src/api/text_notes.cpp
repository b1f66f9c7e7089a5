// Short texts shared as small files: creating one, and replacing the content of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

#include "access/judged_place.h"
#include "api/error_reply.h"
#include "api/file_names.h"
#include "api/handlers.h"
#include "api/safe_write.h"
#include "api/session.h"
#include "fs/state_dir.h"
#include "fs/unique_fd.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"

namespace tavu {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

std::error_code missingFolder() { return {ENOENT, std::system_category()}; }

// The note appears under its name only complete; an existing file of that name stays as it is.
// The note is made, replaced and looked at by its name in the folder the gate judged, held open
// since, so a folder swapped for a link after the judgement is not written through.
bool writeNewText(const JudgedPlace& at, const std::string& path, const std::string& text) {
  PendingFile file;
  std::error_code ec = !at ? missingFolder() : file.createAt(at.dir.get(), at.dirPath, "text");
  if (ec) {
    log::error("os.OpenFile(" + path + ") fail: " + errorText(ec));
    return false;
  }
  if (std::error_code ec = file.write(text)) {
    log::error("Write to " + path + " fail: " + errorText(ec));
    return false;
  }
  if (std::error_code ec = file.placeNoReplaceAt(at.name)) {
    log::error("os.OpenFile(" + path + ") fail: " + errorText(ec));
    return false;
  }
  return true;
}

// The old content with the new one written over it, for a file that cannot be replaced.
std::error_code rewriteInPlace(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return lastError();
  return writeAll(fd, text);
}

// The new content goes to a temporary file that then takes the old file's place, with its
// permission bits, so a failed write never leaves a truncated file. Only an existing regular
// file that the process may write is changed: renaming onto a symbolic link would replace the
// link, not the file it names. Where a replacement would no longer be the same file (other
// names link to it, or its owner cannot be kept) or the directory takes no new file while the
// file itself may be written, the file is rewritten in place instead.
bool replaceText(const JudgedPlace& at, const std::string& path, const std::string& text) {
  const int dirFd = at.dir.get();
  const std::string& name = at.name;
  struct stat st;
  if (!at) {
    log::error("os.OpenFile(" + path + ") fail: " + errorText(missingFolder()));
    return false;
  }
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    log::error("os.OpenFile(" + path + ") fail: " + errorText(lastError()));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    log::error("os.OpenFile(" + path + ") fail: not a regular file");
    return false;
  }
  // Read as well, to see whether the text starts with a byte order mark; a file the server
  // may only write is still written.
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  fs::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDWR | kOpen));
  if (!fd && errno == EACCES) fd.reset(::openat(dirFd, name.c_str(), O_WRONLY | kOpen));
  if (!fd) {
    log::error("os.OpenFile(" + path + ") fail: " + errorText(lastError()));
    return false;
  }
  // What was opened, should the name have changed hands since the look above.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log::error("os.OpenFile(" + path + ") fail: not a regular file");
    return false;
  }
  // Another name of the server's own files is no file of the share.
  if (fs::isStateFile(st)) {
    log::error("os.OpenFile(" + path + ") fail: " + errorText({ENOENT, std::system_category()}));
    return false;
  }

  // A browser's text area never shows the mark, so a text saved from it comes without: the
  // file keeps the mark it had.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  char head[3] = {};
  const bool keepsBom = ::pread(fd.get(), head, sizeof head, 0) == 3 &&
                        std::string_view(head, 3) == kBom && !text.starts_with(kBom);
  const std::string marked = keepsBom ? std::string(kBom) + text : std::string();
  const std::string& content = keepsBom ? marked : text;

  bool inPlace = st.st_nlink > 1;
  PendingFile file;
  if (!inPlace) {
    std::error_code ec = file.createAt(dirFd, at.dirPath, "text");
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
      inPlace = true;
    } else if (ec) {
      log::error("os.OpenFile(" + path + ") fail: " + errorText(ec));
      return false;
    } else if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
               ::fchown(file.fd(), st.st_uid, st.st_gid) != 0) {
      inPlace = true;
    }
  }

  std::error_code ec;
  if (inPlace) {
    ec = rewriteInPlace(fd.get(), content);
    // Some file systems report a failed write only here.
    if (!fd.close() && !ec && errno != EINTR) ec = lastError();
  } else {
    ec = file.setMode(st.st_mode & 07777);
    if (!ec) ec = file.write(content);
    if (!ec) ec = file.sync();
    if (!ec) ec = file.placeReplaceAt(name);
  }
  if (ec) {
    log::error("Write to " + path + " fail: " + errorText(ec));
    return false;
  }
  return true;
}

}  // namespace

HandlerResult newtext(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> titleField = co_await req.formValue("title");
  std::optional<std::string> textField = co_await req.formValue("text");
  std::string title = titleField.value_or(std::string());
  std::string text = textField.value_or(std::string());
  std::optional<std::string> filepath = judgedPath(req);
  if (!filepath) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const std::string dir = req.judged->real.value_or(std::string());
  if (dir.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  if (text.empty() || (!title.empty() && !isPlainName(title))) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::string name = title.empty() ? textNoteName(std::time(nullptr)) : title;
  std::string path = joinClean(dir, name);
  const JudgedPlace at = placeInJudged(*req.judged, name);
  auto write = [&at, &path, &text] { return writeNewText(at, path, text); };
  bool written = co_await runBlocking(write);
  if (!written) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 201);
  log::info(logPrefix(req, req.account) + "create a text file:'" + name + "'");
}

HandlerResult updatetext(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> nameField = co_await req.formValue("filename");
  std::optional<std::string> textField = co_await req.formValue("text");
  std::string text = textField.value_or(std::string());
  std::optional<std::string> filename = decodePathField(nameField);
  std::optional<std::string> filepath = judgedPath(req);
  if (!filename || !filepath) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const std::string dir = req.judged->real.value_or(std::string());
  if (dir.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  if (text.empty() || !isPlainName(*filename)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::string path = joinClean(dir, *filename);
  const JudgedPlace at = placeInJudged(*req.judged, *filename);
  auto write = [&at, &path, &text] { return replaceText(at, path, text); };
  bool written = co_await runBlocking(write);
  if (!written) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 201);
  log::info(logPrefix(req, req.account) + "update text file:'" + *filename + "'");
}

}  // namespace tavu
