#include "webdav/gate.h"

#include "access/authority.h"
#include "access/login_throttle.h"
#include "access/resolved_top.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"
#include "webdav/dav_path.h"
#include "webdav/handler.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

namespace tavu::webdav {

namespace {

using text::iequalsAscii;

std::optional<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone sextet holds no byte
  return out;
}

// Compares digests so that the time taken tells nothing about the stored password, its
// length included.
bool samePassword(std::string_view stored, std::string_view given) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(stored.data(), stored.size(), a, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(given.data(), given.size(), b, &lb, EVP_sha256(), nullptr) != 1)
    return false;
  return la == lb && CRYPTO_memcmp(a, b, la) == 0 && stored.size() == given.size();
}

asio::awaitable<void> notAuthorized(http::Response& res) {
  res.setStatus(401);
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  co_await res.send("Not authorized\n");  // exact text
}

// The top path of what a resource path really reaches: a link inside the served directory
// that leads into another top-level entry is judged by that entry. The served directory is
// the one share this resolution knows, so a link that leaves it keeps the entry it sits in.
// `stateReach` receives where the path leads with respect to the server's state folder.
// `reached`, when given, receives what the resolution opened.
std::string judgedTop(const ResourcePath& p, FinalLink final, fs::StateDirReach& stateReach,
                      std::optional<Reached>* reached = nullptr) {
  stateReach = fs::StateDirReach::Apart;
  static const MulPathMgr served = [] {
    MulPathMgr m;
    if (!mulPathMgr().SubRootPaths.empty()) m.SubRootPaths = {mulPathMgr().SubRootPaths.front()};
    return m;
  }();
  static const ResolvedTop resolver(served);
  if (served.SubRootPaths.empty()) return topPathOf(p);
  if (p.empty()) {
    if (reached) *reached = ResolvedTop::reach(served.SubRootPaths.front(), FinalLink::Follow);
    return "/";
  }
  auto top =
      resolver.topOf(realOf(served.SubRootPaths.front(), p), final, &stateReach, nullptr, reached);
  return top.value_or(topPathOf(p));
}

// A removal, a rename and a replacement act on a link itself; everything else reaches what
// the link leads to.
FinalLink finalLinkOf(std::string_view m) {
  return m == "DELETE" || m == "MOVE" || m == "PUT" ? FinalLink::AsEntry : FinalLink::Follow;
}

// An account that may delete where a lock is rooted may also break another's lock there.
Principal principalOf(const Authority& auth, const std::string& account) {
  Principal who;
  who.account = account;
  who.mayBreakLock = [&auth, account](const ResourcePath& lockRoot) {
    fs::StateDirReach ignored;
    return hasDeletePermission(
        auth.getAccessMask(account, judgedTop(lockRoot, FinalLink::AsEntry, ignored)));
  };
  return who;
}

// The record of a judgement for the handler: what the resolution opened goes along, so that
// the handler reads and writes through it. `reached` is nullopt when the resolution failed
// (errno says why).
http::JudgedTarget judgedTarget(const ResourcePath& path, const std::string& top,
                                std::optional<Reached> reached) {
  http::JudgedTarget judged;
  judged.path = path;
  judged.top = top;
  if (reached) {
    judged.resolved = std::move(reached->path);
    auto held = std::make_shared<const fs::UniqueFd>(std::move(reached->fd));
    if (reached->whole)
      judged.entry = std::move(held);
    else if (reached->missing == 1)
      judged.parent = std::move(held);
  } else {
    judged.reachError = errno != 0 ? errno : ENOENT;
  }
  return judged;
}

asio::awaitable<void> refused(http::Response& res) {
  res.setStatus(403);
  co_await res.send({});
}

}  // namespace

void addChallenge(http::Response& res) {
  if (!authority().accounts.empty())
    res.setHeader("WWW-Authenticate", "Basic realm=\"Restricted\"");
}

bool underPrefix(std::string_view path) {
  return resolveRequestPath(path).error != PathError::NotUnderPrefix;
}

std::optional<BasicCredentials> parseBasicAuth(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  auto sp = header.find(' ');
  if (sp == std::string_view::npos || !iequalsAscii(header.substr(0, sp), "Basic"))
    return std::nullopt;
  std::string_view b64 = header.substr(sp + 1);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  auto decoded = base64Decode(b64);
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool methodAllowed(std::string_view m, const std::string& mask,
                   const std::optional<std::string>& destMask, bool destElsewhere) {
  if (m == "GET" || m == "HEAD" || m == "PROPFIND") return !hasNonePermission(mask);
  if (m == "PUT" || m == "MKCOL" || m == "POST" || m == "PROPPATCH" || m == "LOCK")
    return hasWritePermission(mask);
  if (m == "MOVE") {
    if (!hasWritePermission(mask)) return false;
    if (!destMask) return true;  // the handler refuses it itself
    // Leaving its top path takes the resource away from there: that needs the delete right.
    if (destElsewhere && !hasDeletePermission(mask)) return false;
    return hasWritePermission(*destMask);
  }
  if (m == "COPY") {
    if (hasNonePermission(mask)) return false;
    return !destMask || hasWritePermission(*destMask);
  }
  if (m == "DELETE") return hasDeletePermission(mask);
  return true;
}

asio::awaitable<void> webdavHandler(http::Response& res, http::Request& req, const http::Params&) {
  DavHandler& handler = davHandler();
  static const HiddenFilter kNothingHidden;
  if (req.method() == "OPTIONS") {
    static const Principal kNobody;
    co_await handler.serve(res, req, kNothingHidden, kNobody);
    co_return;
  }
  const Authority& auth = authority();
  std::string account;
  addChallenge(res);
  if (!auth.accounts.empty()) {
    auto cred = parseBasicAuth(req.header("Authorization"));
    if (!cred) {
      co_await notAuthorized(res);
      co_return;
    }
    if (!cred->user.empty() || !cred->password.empty()) {
      std::string address = http::addressText(req.peerEndpoint().address());
      LoginThrottle::Turn turn = co_await loginThrottle().enter(address, cred->user);
      auto it = auth.accounts.find(cred->user);
      // The digest comparison runs for unknown names too, so both take the same time.
      bool ok =
          samePassword(it == auth.accounts.end() ? std::string_view() : it->second, cred->password);
      if (it == auth.accounts.end() || !ok) {
        co_await turn.failed();
        co_await notAuthorized(res);
        co_return;
      }
      co_await turn.passed();
      account = cred->user;
    }
  }

  std::string_view m = req.method();
  PathResult p = resolveRequestPath(req.path());
  fs::StateDirReach reach = fs::StateDirReach::Apart;
  // What the judgement opened goes on to the handler, which reads through it.
  std::optional<Reached> reached;
  std::string top =
      p.error == PathError::None ? judgedTop(p.path, finalLinkOf(m), reach, &reached) : "/";
  if (p.error == PathError::None) req.judged = judgedTarget(p.path, top, std::move(reached));
  std::string mask = auth.getAccessMask(account, top);
  std::optional<std::string> destMask;
  bool destElsewhere = false;
  fs::StateDirReach destReach = fs::StateDirReach::Apart;
  if (m == "MOVE" || m == "COPY") {
    auto d = resolveDestination(req.header("Destination"), req.header("Host"));
    if (d.error == DestinationError::None) {
      // The destination is replaced, never written through when it is a link.
      std::optional<Reached> destReached;
      std::string destTop = judgedTop(d.path, FinalLink::AsEntry, destReach, &destReached);
      req.judgedDestination = judgedTarget(d.path, destTop, std::move(destReached));
      destMask = auth.getAccessMask(account, destTop);
      destElsewhere = destTop != top;
    }
  }
  if (!methodAllowed(m, mask, destMask, destElsewhere)) {
    co_await refused(res);
    co_return;
  }
  // The server's own state folder is in no share: a request that reaches it finds nothing,
  // and a folder it lies in is neither removed nor moved away (nor replaced by a copy).
  if (reach == fs::StateDirReach::Inside || destReach == fs::StateDirReach::Inside) {
    co_await sendStatus(res, 404);
    co_return;
  }
  if ((reach == fs::StateDirReach::Holds && (m == "DELETE" || m == "MOVE")) ||
      destReach == fs::StateDirReach::Holds) {
    co_await refused(res);
    co_return;
  }

  const Principal who = principalOf(auth, account);
  if (m != "PROPFIND" && m != "GET" && m != "HEAD") {
    co_await handler.serve(res, req, kNothingHidden, who);
    co_return;
  }
  // Top-level entries whose mask is empty for the account stay out of listings, at every
  // depth; the answer per top path is kept for the request.
  std::map<std::string, bool, std::less<>> decided;
  HiddenFilter hidden = [&](const ResourcePath& rp) {
    if (rp.empty()) return false;
    std::string t = topPathOf(rp);
    auto it = decided.find(t);
    if (it == decided.end()) it = decided.emplace(t, auth.getAccessMask(account, t).empty()).first;
    return it->second;
  };
  co_await handler.serve(res, req, hidden, who);
}

}  // namespace tavu::webdav
