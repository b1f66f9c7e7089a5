// What a share link's visitor gets: the shared file with the download rules, or a read-only
// page of the shared folder (and of the folders below it) with a download per entry and the
// archive of the folder; the password page first where the link has a password. The gate has
// judged the link and opened the entry; everything here acts on what it opened.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/password_check.h"
#include "api/archive_stream.h"
#include "api/json_text.h"
#include "api/session.h"
#include "api/share_gate.h"
#include "api/shares.h"
#include "config/settings.h"
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "fs/own_names.h"
#include "fs/state_dir.h"
#include "http/content_disposition.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static_file.h"
#include "http/stream.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "web/assets.h"
#include "web/page_headers.h"
#include "web/page_template.h"
#include "web/pages.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

// Written after serving, whatever the outcome; a HEAD downloads nothing.
void logShareDownload(const http::Request& req, const http::Response& res) {
  if (res.headRequest()) return;
  log::info(logPrefix(req, req.judgedShare->creator) + "share download '" + req.judged->path + "'");
}

// The path of the request as the client wrote it, without the query.
std::string_view targetPath(const http::Request& req) {
  std::string_view t = req.target();
  return t.substr(0, t.find('?'));
}

std::string sizeText(long long size) {
  static constexpr const char* kUnits[] = {"B", "K", "M", "G", "T", "P", "E"};
  if (size <= 0) return {};
  int p = 0;
  double v = static_cast<double>(size);
  while (p < 6 && v >= 1024) {
    v /= 1024;
    ++p;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + kUnits[p];
}

// One row of the folder page. The rows are the page's contract with scripts that enhance it
// (a viewer, a gallery): see web/share.html.
void appendRow(std::string& out, const fs::DirEntry& e) {
  const bool dir = S_ISDIR(e.info.st_mode);
  const std::string name = web::escapeHtml(e.name);
  out += "<tr class=\"shareEntry\" data-kind=\"";
  out += dir ? "dir" : "file";
  out += "\" data-name=\"" + name + "\" data-size=\"";
  out += dir ? "0" : std::to_string(e.info.st_size);
  out += "\"><td class=\"nameTd\"><a class=\"entryLink\" href=\"./";
  out += web::escapeHtml(web::escapeUrlPath(e.name));
  if (dir) out += '/';
  out += "\"";
  if (!dir) out += " download=\"" + name + "\"";
  out += "><span class=\"glyphicon ";
  out += dir ? "glyphicon-folder-close" : "glyphicon-file";
  out += "\"></span> " + name + "</a></td><td class=\"sizeTd\">";
  out += dir ? "" : sizeText(e.info.st_size);
  out += "</td><td class=\"timeTd\">" + localTimeText(e.info.st_mtime) + "</td></tr>\n";
}

// Links from the shared folder down to the folder shown.
std::string crumbsOf(const http::JudgedShare& js, const std::string& rootName) {
  std::vector<std::string> elements;
  for (size_t start = 0; start < js.rel.size();) {
    size_t end = std::min(js.rel.find('/', start), js.rel.size());
    elements.push_back(js.rel.substr(start, end - start));
    start = end + 1;
  }
  auto crumb = [](const std::string& href, const std::string& text, bool last) {
    if (last) return "<li class=\"active\">" + web::escapeHtml(text) + "</li>";
    return "<li><a href=\"" + web::escapeHtml(href) + "\">" + web::escapeHtml(text) + "</a></li>";
  };
  std::string href = js.base + "/";
  std::string out = crumb(href, rootName, elements.empty());
  for (size_t i = 0; i < elements.size(); ++i) {
    href += web::escapeUrlPath(elements[i]) + "/";
    out += crumb(href, elements[i], i + 1 == elements.size());
  }
  return out;
}

std::string pageOf(std::string_view asset, const web::TemplateValues& values) {
  AssetContent page = Asset(asset);
  // Neither failure can happen with the compiled-in pages; the request then ends as a handler
  // fault (500, connection closed).
  if (!page.ok()) throw std::runtime_error("unreachable");
  auto parsed = web::PageTemplate::parse(page.bytes, web::PageTemplate::Mode::Strict);
  if (auto* err = std::get_if<std::string>(&parsed)) throw std::runtime_error(*err);
  return std::get<web::PageTemplate>(parsed).render(values);
}

asio::awaitable<void> sendPage(http::Response& res, int status, std::string page) {
  res.setStatus(status);
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  setOwnPageHeaders(res);
  co_await res.send(std::move(page));
}

asio::awaitable<void> sendFolderPage(http::Response& res, http::Request& req) {
  const http::JudgedTarget& t = *req.judged;
  const http::JudgedShare& js = *req.judgedShare;
  fs::DirReader reader(fs::reopen(t.entry->get(), O_RDONLY | O_DIRECTORY, *t.resolved));
  std::optional<std::vector<fs::DirEntry>> entries =
      reader.isOpen() ? reader.readAll({.sorted = true, .withStat = true, .skipOwnNames = true})
                      : std::nullopt;
  if (!entries) {
    co_await http::sendSystemError(res, reader.error() != 0 ? reader.error() : EIO);
    co_return;
  }
  // Folders first, then files; links lead nowhere through a link and are left out, like
  // pipes, devices and what belongs to the server itself.
  std::string dirs, files;
  for (const fs::DirEntry& e : *entries) {
    if (S_ISDIR(e.info.st_mode))
      appendRow(dirs, e);
    else if (S_ISREG(e.info.st_mode) && !fs::isStateFile(e.info))
      appendRow(files, e);
  }
  const std::string rootName = baseName(js.sharedPath);
  const std::string name = js.rel.empty() ? rootName : baseName(js.rel);
  web::TemplateValues v;
  v.text["Title"] = settings().htmlTitle;
  v.text["Name"] = name;
  v.text["Crumbs"] = crumbsOf(js, rootName);
  v.text["Rows"] = dirs + files;
  v.text["Expires"] = localTimeText(static_cast<time_t>(js.expiresMs / 1000));
  v.text["JqFile"] = JqFile(req.header("User-Agent"));
  v.flags["Empty"] = dirs.empty() && files.empty();
  v.flags["Below"] = !js.rel.empty();
  co_await sendPage(res, 200, pageOf("asset/share.html", v));
}

}  // namespace

asio::awaitable<void> sendSharePasswordPage(http::Response& res, bool wrong) {
  web::TemplateValues v;
  v.text["Title"] = settings().htmlTitle;
  v.flags["Wrong"] = wrong;
  co_await sendPage(res, 403, pageOf("asset/share_password.html", v));
}

asio::awaitable<void> serveShare(http::Response& res, http::Request& req, const http::Params&) {
  const http::JudgedTarget& t = *req.judged;
  const http::JudgedShare& js = *req.judgedShare;
  if (S_ISDIR(t.realStat->st_mode)) {
    if (!js.trailingSlash) {
      // Below the folder's own address, the entries' relative links lead into it.
      std::string location(targetPath(req));
      location += '/';
      if (!req.rawQuery().empty()) location += "?" + std::string(req.rawQuery());
      res.setStatus(301);
      res.setHeader("Location", location);
      co_await res.send({});
      co_return;
    }
    if (req.queryValue("zip")) {
      const std::string name = (js.rel.empty() ? baseName(js.sharedPath) : baseName(js.rel));
      // Named, not temporaries of the awaited call: GCC 12 destroys those twice.
      const std::string disposition = http::contentDisposition("attachment", name + ".zip");
      ZipSource source{*t.resolved, {}};
      const bool sent =
          co_await answerWithArchive(res, req, std::move(source), "share download", disposition);
      if (sent) logShareDownload(req, res);
      co_return;
    }
    co_await sendFolderPage(res, req);
    co_return;
  }
  // The link's own address ends with its token: the name to save the file as comes along.
  if (js.rel.empty())
    res.setHeader("Content-Disposition",
                  http::contentDisposition("inline", baseName(js.sharedPath)));
  http::ServeOptions options;
  options.known = &*t.realStat;
  options.entryFd = t.entry->get();
  options.entryPath = &*t.resolved;
  co_await http::serveRegularFile(res, req, *t.real, options);
  logShareDownload(req, res);
}

asio::awaitable<void> unlockShare(http::Response& res, http::Request& req, const http::Params&) {
  const http::JudgedShare& js = *req.judgedShare;
  if (js.hasPassword) {
    std::optional<std::string> given = co_await req.formValue("password");
    // The throttle counts the peer's own address: X-Real-IP is whatever the client writes.
    const bool right = given && co_await checkSaltedSecret(
                                    http::addressText(req.peerEndpoint().address()),
                                    "\x01share " + js.token, js.salt, js.passwordDigest, *given);
    if (!right) {
      co_await sendSharePasswordPage(res, true);
      co_return;
    }
    http::Cookie c;
    c.name = std::string(kShareCookie);
    c.value = js.unlock;
    c.path = js.base;
    c.expires = static_cast<time_t>(js.expiresMs / 1000 + 1);
    c.httpOnly = true;
    c.secure = settings().tlsOn();
    c.sameSite = "Lax";
    res.addCookie(c);
  }
  // Back to what the visitor asked for, now as a GET.
  res.setStatus(303);
  res.setHeader("Location", std::string(targetPath(req)));
  co_await res.send({});
}

}  // namespace tavu
