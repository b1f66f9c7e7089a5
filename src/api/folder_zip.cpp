// Folder download as a zip archive.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/authority.h"
#include "access/resolved_top.h"
#include "api/archive_stream.h"
#include "api/error_reply.h"
#include "api/handlers.h"
#include "api/session.h"
#include "api/zip_producer.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace {

using text::joinPath;

// What is archived for the folder `real`. A shared directory may be configured by way of a
// link; the listing shows it as the directory it names, so it is archived as that
// directory, and links below it stay links. The single shared directory is the root: its
// top-level entries are the top paths, and those the account may not see are left out, as
// the listing leaves them out.
ZipSource sourceFor(const std::string& real, const std::string& account) {
  ZipSource source{real, {}, {}};
  const MulPathMgr& mgr = mulPathMgr();
  const std::vector<std::string>& shares = mgr.SubRootPaths;
  if (std::find(shares.begin(), shares.end(), real) != shares.end()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(real.c_str(), nullptr),
                                                         &std::free);
    if (resolved) source.dir = resolved.get();
  }
  if (!mgr.multiMode() && !shares.empty() && real == shares.front()) {
    // A link among them counts as the entry it leads to, as in the listing.
    auto resolver = std::make_shared<const ResolvedTop>(mgr);
    source.keepTopEntry = [account, resolver, root = real](const std::string& name) {
      std::optional<std::string> top = resolver->topOf(joinPath(root, name), FinalLink::Follow);
      return !authority().getAccessMask(account, top ? *top : getTopPath("/" + name)).empty();
    };
  }
  return source;
}

}  // namespace

HandlerResult downloadDir(http::Response& res, http::Request& req, const http::Params&) {
  // Checks.
  const std::string real = req.judged ? req.judged->real.value_or(std::string()) : std::string();
  if (real.empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  const std::string& virt = req.judged->path;
  // What the gate opened, links followed: an element on the way missing, or not a directory.
  const int reachError = req.judged->reachError;
  if (!req.judged->entry &&
      (req.judged->resolved || reachError == ENOENT || reachError == ENOTDIR)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }

  ZipSource source = sourceFor(real, req.account);
  // Below a shared directory, the folder the gate judged: its link-free path, which the
  // producer walks refusing links, so a folder swapped for a link since is not archived.
  if (source.dir == real && req.judged && req.judged->resolved) source.dir = *req.judged->resolved;
  if (!co_await answerWithArchive(res, req, std::move(source), "downloadDir")) co_return;

  size_t first = virt.find_first_not_of('/');
  log::info(logPrefix(req, req.account) + "downloaded '/" +
            (first == std::string::npos ? std::string() : virt.substr(first)) + "'");
}

}  // namespace tavu
