#include "api/gate.h"

#include "access/allow_ip.h"
#include "access/authority.h"
#include "api/error_reply.h"
#include "api/session.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static_file.h"
#include "http/stream.h"
#include "http/url.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kShared = "/tavu/shared";
constexpr std::string_view kDownloadDir = "/tavu/downloaddir";

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The handlers decode these fields once more (the client sends them percent-encoded); an
// undecodable value is judged as the root.
std::string decodedOrEmpty(const std::optional<std::string>& v) {
  if (!v) return {};
  return http::decodeQueryComponent(*v).value_or(std::string());
}

asio::awaitable<void> refuseAddress(http::Response& res) {
  res.setStatus(403);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  co_await res.send("Forbidden\n");
}

bool allowedByMask(std::string_view method, const std::string& mask) {
  if (method == "GET") return !hasNonePermission(mask);
  if (method == "POST") return hasWritePermission(mask);
  if (method == "DELETE") return hasDeletePermission(mask);
  return true;  // the router answers other methods itself
}

}  // namespace

asio::awaitable<std::string> targetPath(http::Request& req) {
  const std::string& p = req.path();
  for (std::string_view prefix :
       {"/tavu/rmfiles", "/tavu/newdir", "/tavu/newtext", "/tavu/updatetext"}) {
    if (startsWith(p, prefix)) {
      auto v = co_await req.formValue("filepath");
      co_return decodedOrEmpty(v);
    }
  }
  if (startsWith(p, "/tavu/rename")) {
    auto v = co_await req.formValue("old");
    co_return decodedOrEmpty(v);
  }
  if (startsWith(p, "/tavu/exist") || startsWith(p, "/tavu/preview")) {
    auto v = co_await req.formValue("file");
    co_return v.value_or(std::string());
  }
  if (startsWith(p, kShared)) co_return p.substr(kShared.size());
  if (startsWith(p, "/tavu/upload")) {
    auto v = co_await req.formValue("folder");
    co_return decodedOrEmpty(v);
  }
  if (startsWith(p, kDownloadDir)) {
    std::string rest = p.substr(kDownloadDir.size());
    if (rest.size() >= 4 && rest.ends_with(".zip")) rest.resize(rest.size() - 4);
    co_return rest;
  }
  co_return "/";
}

asio::awaitable<void> filterRouter::operator()(http::Response& res, http::Request& req) const {
  // The address lists judge the connection's peer, never a header the client can set.
  std::string peer = http::endpointText(req.peerEndpoint());
  if (!isAddressServed(peer.substr(0, peer.find(':')))) {
    co_await refuseAddress(res);
    co_return;
  }

  const std::string& p = req.path();
  if (startsWith(p, "/webdav") || startsWith(p, "/tavu/session") || p == "/" ||
      startsWith(p, "/asset") || p == "/contact" || p == "/donate") {
    co_await router.serve(res, req);
    co_return;
  }

  Identity who = whoami(req);
  if (who.invalidToken) {
    clearSessionCookies(res, req);
    co_await responseError(res, req, 401, "invalid token");
    co_return;
  }
  req.account = who.account;

  if (startsWith(p, "/tavu/files") || startsWith(p, "/tavu/search")) {
    co_await router.serve(res, req);
    co_return;
  }

  std::string target = co_await targetPath(req);
  std::string mask = authority().getAccessMask(who.account, getTopPath(target));
  if (!allowedByMask(req.method(), mask)) {
    co_await responseError(res, req, 403, "has no privilege");
    co_return;
  }

  if (req.method() == "GET" && startsWith(p, kShared)) {
    std::string virt = p.substr(kShared.size());
    std::string real = mulPathMgr().realPath(virt);
    if (real.empty()) {
      co_await responseError(res, req, 403, kForbidden);
      co_return;
    }
    co_await http::serveFile(res, req, real);
    size_t first = virt.find_first_not_of('/');
    log::info(logPrefix(req, who.account) + "download '/" +
              (first == std::string::npos ? std::string() : virt.substr(first)) + "'");
    co_return;
  }

  co_await router.serve(res, req);
}

}  // namespace tavu
