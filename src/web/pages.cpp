/*
 * Builds the site's HTML pages in two stages. When a handler is made, the page's body is read and
 * its placeholders filled, so the settings used there are fixed from then on. On each request the
 * handler puts that stored body into the frame together with the version, title and script name as
 * they stand at that moment, then sends the result.
 */
#include "web/pages.h"

#include <memory>
#include <stdexcept>

#include "config/settings.h"
#include "http/request.h"
#include "http/response.h"
#include "web/assets.h"
#include "web/page_headers.h"
#include "web/page_template.h"
#include "web/version_check.h"

namespace tavu {

namespace asio = boost::asio;

std::string JqFile(std::string_view userAgent) {
  return userAgent.find("MSIE 8.0") != std::string_view::npos ? "jquery.min.1.11.3.js"
                                                              : "jquery.min.js";
}

// Empty text reads as version 0.0, so no newer version is announced while none has been fetched.
bool HasNewer(std::string_view latest) { return compareVer(latest, appVersion) == 1; }

// A missing asset and a template that does not parse both give empty text, so the caller cannot
// tell them apart.
std::string renderBody(std::string_view page) {
  AssetContent body = Asset("asset/" + std::string(page) + ".html");
  if (!body.ok()) return {};
  web::TemplateValues values;
  if (page == "contact") {
    values.text["OfficeWebsite"] = websiteUrl;
    values.text["Author"] = authorAddress;
  } else if (page == "filelist") {
    values.text["Notice"] = settings().htmlNotice;
  } else {
    // Other pages skip the template step: a placeholder written in them would reach the browser as
    // it stands.
    return body.bytes;
  }
  auto parsed = web::PageTemplate::parse(body.bytes, web::PageTemplate::Mode::Plain);
  if (auto* t = std::get_if<web::PageTemplate>(&parsed)) return t->render(values);
  return {};
}

FilledFrame fillFrame(std::string_view frame, const FrameValues& v) {
  auto parsed = web::PageTemplate::parse(frame, web::PageTemplate::Mode::Strict);
  // The error text is copied out because `parsed` ends with this call.
  if (auto* err = std::get_if<std::string>(&parsed)) return {std::nullopt, *err};
  web::TemplateValues values;
  values.text["Content"] = v.content;
  values.text["Version"] = v.version;
  values.flags["HasNewer"] = v.hasNewer;
  values.text["OfficeWebsite"] = v.officeWebsite;
  values.text["JqFile"] = v.jqFile;
  values.text["Title"] = v.title;
  return {std::get<web::PageTemplate>(parsed).render(values), {}};
}

http::Handler myRender(std::string_view page) {
  auto body = std::make_shared<const std::string>(renderBody(page));
  // Copies of the handler share one body string. The coroutine reaches `body` through the closure,
  // so the handler must outlive the awaitable it returned.
  return [body](http::Response& res, http::Request& req,
                const http::Params&) -> asio::awaitable<void> {
    // The frame is read and parsed for every request: nothing about it is cached.
    AssetContent frame = Asset("asset/index.html");
    // Neither failure can happen with the compiled-in frame; the request then ends as a
    // handler fault (500, connection closed).
    if (!frame.ok()) throw std::runtime_error("unreachable");
    FrameValues values;
    // Copied, not moved: the same body serves later requests.
    values.content = *body;
    values.version = appVersion;
    values.hasNewer = HasNewer(latestVersion().get());
    values.officeWebsite = websiteUrl;
    values.jqFile = JqFile(req.header("User-Agent"));
    values.title = settings().htmlTitle;
    FilledFrame filled = fillFrame(frame.bytes, values);
    if (!filled.page) throw std::runtime_error(filled.error);
    res.setStatus(200);
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    setOwnPageHeaders(res);
    co_await res.send(std::move(*filled.page));
  };
}

}  // namespace tavu
