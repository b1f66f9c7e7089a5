#include "api/listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "access/authority.h"
#include "access/resolved_top.h"
#include "api/error_reply.h"
#include "api/handlers.h"
#include "api/json_text.h"
#include "config/settings.h"
#include "fs/dir_reader.h"
#include "fs/no_links.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"
#include "web/icons.h"

namespace tavu {

std::optional<std::vector<fs::DirEntry>> readDirSorted(const std::string& dir) {
  // The entry's own information, as the directory holds it: a symbolic link shows as a link
  // (not a directory, the link's own size and time) and is never followed here.
  return fs::readDirectory(dir, {.sorted = true, .withStat = true, .skipOwnNames = true});
}

void appendHead(std::string& out, bool virtualRoot, std::string_view currentMask) {
  out += virtualRoot ? "{\"virtualRoot\":1,\"currentMask\":\""
                     : "{\"virtualRoot\":0,\"currentMask\":\"";
  appendJsonEscaped(out, currentMask);
  out += "\",\"files\":[";
}

// A name that is not valid UTF-8 keeps its bytes: the client then sends back exactly the
// name the file system holds, which any replacement character would lose.
void appendEntry(std::string& out, std::string_view name, std::optional<std::string_view> path,
                 bool dir, long long size, time_t modified, std::string_view icon,
                 std::string_view mask, std::string_view guestMask, bool hasSubDir) {
  out += "{\"name\":\"";
  appendJsonEscaped(out, name);
  if (path) {
    out += "\", \"path\":\"";
    appendJsonEscaped(out, *path);
  }
  out += "\", \"dir\":";
  out += dir ? "true" : "false";
  out += ", \"size\":";
  appendDecimal(out, size);
  // The time's text needs no escaping: digits, "-", ":" and a blank.
  out += ", \"modified\":\"";
  appendLocalTime(out, modified);
  out += "\", \"icon\":\"";
  appendJsonEscaped(out, icon);
  out += "\", \"mask\":\"";
  appendJsonEscaped(out, mask);
  out += "\",\"guestMask\":\"";
  appendJsonEscaped(out, guestMask);
  out += "\",\"hasSubDir\":";
  out += hasSubDir ? "true" : "false";
  out += "}";
}

namespace {

struct Listing {
  bool ok = false;
  std::string body;
};

using text::joinPath;
using text::lowerAscii;

bool holdsDirectory(fs::DirReader& reader) {
  while (std::optional<fs::DirEntry> e = reader.next())
    if (e->type == fs::EntryType::Directory) return true;
  return false;
}

// Tells the browser to withhold the folder-download link of an entry: `realPath` names a
// shared directory itself, or else `name` within the open directory `dirFd` (never through a
// link, which the listing shows as no directory anyway).
bool folderDownloadWithheld(std::string_view mode, const std::string& realPath, bool isDir,
                            int dirFd = -1, const std::string& name = {}) {
  if (mode == "disable") return true;
  if (mode != "leaf" || !isDir) return false;
  if (dirFd < 0) {
    fs::DirReader reader(realPath);
    return holdsDirectory(reader);
  }
  fs::DirReader reader(
      fs::UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  return holdsDirectory(reader);
}

bool isRootRequest(std::string_view filepath) {
  return filepath.find_first_not_of("/\\") == std::string_view::npos;
}

Listing buildListing(const std::string& filepath, const std::string& account) {
  const MulPathMgr& mgr = mulPathMgr();
  const Authority& auth = authority();
  const bool preview = settings().imagePreview;
  const std::string mode = lowerAscii(settings().folderDownload);

  // A directory reached through a link into another shared entry is listed with that entry's
  // masks, and so is a link among the entries.
  const ResolvedTop resolver(mgr);
  const std::string real =
      isRootRequest(filepath) && mgr.multiMode() ? std::string() : mgr.realPath(filepath);
  // The directory is judged by where the one resolution reached, and read through what it
  // opened: a folder swapped for a link meanwhile is never read in its place.
  std::optional<Reached> reached;
  const std::optional<std::string> resolvedTop =
      real.empty() ? std::nullopt
                   : resolver.topOf(real, FinalLink::Follow, nullptr, nullptr, &reached);
  const std::optional<std::string> resolvedDir =
      reached ? std::optional<std::string>(reached->path) : std::nullopt;
  const bool dirInShare = resolvedDir && resolver.topOfResolved(*resolvedDir);
  const std::string top = resolvedTop.value_or(getTopPath(filepath));
  const std::string currentMask = auth.getAccessMask(account, top);
  const std::string guestMask = auth.getAccessMask("", top);
  // Below the first level of a share every entry but a link has the directory's top path.
  std::optional<std::string> sharedTop;
  const bool oneTop = dirInShare && resolver.entriesShareTop(*resolvedDir, sharedTop);
  auto entryTop = [&](const fs::DirEntry& e) {
    std::optional<std::string> t;
    if (S_ISLNK(e.info.st_mode)) {
      t = resolver.topOf(joinPath(*resolvedDir, e.name), FinalLink::Follow);
    } else if (oneTop) {
      t = sharedTop;
    } else if (dirInShare) {
      t = resolver.topOfResolved(joinPath(*resolvedDir, e.name));
    } else {
      t = resolvedTop;  // below a directory outside the shares, as that directory
    }
    return t ? *t : getTopPath(filepath + "/" + e.name);
  };

  Listing listing;
  std::string& out = listing.body;
  bool first = true;
  auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };

  if (isRootRequest(filepath) && mgr.multiMode()) {
    appendHead(out, true, currentMask);
    for (const std::string& shared : mgr.SubRootPaths) {
      // Follows a link: a shared directory may itself be a symbolic link to the data.
      struct stat st;
      if (::stat(shared.c_str(), &st) != 0) continue;
      const std::string name = baseName(shared);
      const std::string mask = auth.getAccessMask(account, getTopPath(filepath + "/" + name));
      if (mask.empty()) continue;
      const bool dir = S_ISDIR(st.st_mode);
      separate();
      appendEntry(out, name, std::nullopt, dir, 0, st.st_mtime,
                  icons::GetFileIcon(name, dir, "", preview), mask, guestMask,
                  folderDownloadWithheld(mode, shared, dir));
    }
    out += "]}";
    listing.ok = true;
    return listing;
  }

  if (real.empty()) return listing;
  // The server's own state folder is listed as a folder that is not there.
  if (resolvedDir && fs::stateDirReachOf(*resolvedDir) == fs::StateDirReach::Inside) return listing;
  if (!reached || !reached->whole) return listing;
  fs::DirReader reader(fs::reopen(reached->fd.get(), O_RDONLY | O_DIRECTORY, reached->path));
  // The entry's own information, as the directory holds it: a symbolic link shows as a link
  // (not a directory, the link's own size and time) and is never followed here.
  std::optional<std::vector<fs::DirEntry>> entries =
      reader.readAll({.sorted = true, .withStat = true, .skipOwnNames = true});
  if (!entries) return listing;

  // The reply is built once: about 200 bytes an entry, so it seldom grows again.
  out.reserve(64 + entries->size() * 224);
  appendHead(out, false, currentMask);
  // Every entry lies in the one directory, so in the one shared directory unless another
  // shared directory lies inside it; and the entries below a top path all share its mask.
  const std::string inside = joinPath(real, "");
  const bool nestedShare =
      std::any_of(mgr.SubRootPaths.begin(), mgr.SubRootPaths.end(),
                  [&inside](const std::string& root) { return root.starts_with(inside); });
  const std::string commonShare = nestedShare ? std::string() : mgr.Find(joinPath(real, "x"));
  std::string lastTop;
  std::string mask;
  bool haveMask = false;
  std::string entryReal = joinPath(real, "");
  const size_t realSize = entryReal.size();
  std::string iconScratch;
  for (const fs::DirEntry& e : *entries) {
    entryReal.resize(realSize);
    entryReal += e.name;
    std::string entryTopPath = entryTop(e);
    if (!haveMask || entryTopPath != lastTop) {
      mask = auth.getAccessMask(account, entryTopPath);
      lastTop = std::move(entryTopPath);
      haveMask = true;
    }
    if (mask.empty()) continue;
    const bool dir = S_ISDIR(e.info.st_mode);
    separate();
    appendEntry(out, e.name, std::nullopt, dir, dir ? 0 : static_cast<long long>(e.info.st_size),
                e.info.st_mtime,
                icons::FileIconView(entryReal, dir, nestedShare ? mgr.Find(entryReal) : commonShare,
                                    preview, iconScratch),
                mask, guestMask, folderDownloadWithheld(mode, entryReal, dir, reader.fd(), e.name));
  }
  out += "]}";
  listing.ok = true;
  return listing;
}

}  // namespace

HandlerResult listfile(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> value = co_await req.formValue("filepath");
  std::string filepath = value.value_or(std::string());
  // In "leaf" mode every sub-directory is read as well, so keep this off the I/O threads.
  auto work = [&filepath, &req] { return buildListing(filepath, req.account); };
  Listing listing = co_await runBlocking(work);
  if (!listing.ok) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  co_await responseJson(res, 200, std::move(listing.body));
}

}  // namespace tavu
