// The API of share links: make one for an entry the account may read, list the account's
// own, end one of them.
#include "api/shares.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <string>

#include "access/judged_place.h"
#include "access/share_links.h"
#include "api/error_reply.h"
#include "api/handlers.h"
#include "api/json_text.h"
#include "api/session.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoSuchShare = "share not found";  // exact text

std::string shownPath(const std::string& path) {
  return cleanPath("/" + text::backslashToSlash(path));
}

// The lifetime the field asks for in seconds: the default when it is absent or empty, nullopt
// for anything but a whole number from 1 to the longest lifetime.
std::optional<int64_t> lifetimeOf(const std::optional<std::string>& field) {
  if (!field || field->empty()) return kShareDefaultSeconds;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), v);
  if (ec != std::errc() || end != field->data() + field->size()) return std::nullopt;
  if (v < 1 || v > kShareMaxSeconds) return std::nullopt;
  return v;
}

std::string dateOf(int64_t ms) { return localTimeText(static_cast<time_t>(ms / 1000)); }

// On disk before the answer: a link that was announced survives a restart, and an ended one
// stays ended.
asio::awaitable<std::optional<std::string>> saveLinks() {
  auto save = [] { return shareLinks().save(shareClockMs()); };
  co_return co_await runBlocking(save);
}

}  // namespace

asio::awaitable<void> createShare(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> path = judgedPath(req);
  const MulPathMgr& mgr = mulPathMgr();
  // The whole tree is no link's to give: its top-level entries are judged one by one.
  const bool wholeTree =
      req.judged && req.judged->real &&
      (req.judged->real->empty() || (!mgr.multiMode() && mgr.isSharedDir(*req.judged->real)));
  if (!path || wholeTree || !req.judged->entry || !req.judged->realStat) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::optional<int64_t> lifetime = lifetimeOf(co_await req.formValue("expires"));
  std::optional<std::string> password = co_await req.formValue("password");
  if (!lifetime) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const int64_t now = shareClockMs();
  std::optional<ShareLink> link = shareLinks().create(
      req.account, *path, password.value_or(std::string()), now + *lifetime * shareSecondMs(), now);
  if (!link) {
    log::error("createShare | no random bytes for a share link");
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  if (std::optional<std::string> failure = co_await saveLinks()) {
    log::error("createShare | keeping the share links: " + *failure);
    // Not announced: a link that a restart would lose is no link.
    shareLinks().revoke(link->token, link->creator, shareClockMs());
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  std::string body = "{\"url\":\"/s/";
  body += link->token;
  body += "\",\"expires\":\"";
  body += dateOf(link->expiresMs);
  body += "\"}";
  co_await responseJson(res, 201, std::move(body));
  log::info(logPrefix(req, req.account) + "share '" + shownPath(*path) + "'");
}

asio::awaitable<void> listShares(http::Response& res, http::Request& req, const http::Params&) {
  std::string body = "{\"shares\":[";
  bool first = true;
  for (const ShareLink& link : shareLinks().ownedBy(req.account, shareClockMs())) {
    const http::JudgedTarget t = judgeVirtualPath(link.path, FinalLink::Follow);
    const bool dir = t.realStat && S_ISDIR(t.realStat->st_mode);
    const std::string shown = shownPath(link.path);
    if (!first) body += ',';
    first = false;
    body += "{\"token\":\"" + link.token + "\",\"url\":\"/s/" + link.token + "\",\"path\":\"";
    appendJsonEscaped(body, shown);
    body += "\",\"name\":\"";
    appendJsonEscaped(body, baseName(shown));
    body += "\",\"dir\":";
    body += dir ? "true" : "false";
    body += ",\"password\":";
    body += link.hasPassword() ? "true" : "false";
    body += ",\"created\":\"" + dateOf(link.createdMs) + "\",\"expires\":\"" +
            dateOf(link.expiresMs) + "\"}";
  }
  body += "]}";
  co_await responseJson(res, 200, std::move(body));
}

asio::awaitable<void> revokeShare(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> token = co_await req.formValue("token");
  std::optional<ShareLink> gone =
      token ? shareLinks().revoke(*token, req.account, shareClockMs()) : std::nullopt;
  if (!gone) {
    co_await responseError(res, req, 404, kNoSuchShare);
    co_return;
  }
  if (std::optional<std::string> failure = co_await saveLinks()) {
    // Ended in memory, but a restart would bring it back: not a success to report.
    log::error("revokeShare | keeping the share links: " + *failure);
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 204);
  log::info(logPrefix(req, req.account) + "unshare '" + shownPath(gone->path) + "'");
}

}  // namespace tavu
