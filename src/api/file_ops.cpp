// Upload, rename, delete, new directory and the existence check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "access/authority.h"
#include "access/resolved_top.h"
#include "api/error_reply.h"
#include "api/file_names.h"
#include "api/handlers.h"
#include "api/safe_write.h"
#include "api/session.h"
#include "fs/no_links.h"
#include "fs/remove_tree.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace {

constexpr std::string_view kNoPrivilege = "has no privilege";  // exact text

// Copies beyond this size go to the blocking pool; smaller ones are quicker done in place.
constexpr uint64_t kInlineCopyLimit = uint64_t(1) << 20;

// Only "no such entry" counts as free; an entry that cannot be queried may well exist.
bool isMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The first shared directory that holds the real path, or empty.
std::string sharedDirOf(const std::string& real) {
  for (const std::string& root : mulPathMgr().SubRootPaths)
    if (MulPathMgr::isWithinRoot(real, root)) return root;
  return {};
}

// Clients may separate the elements of a virtual path by backslashes too.
using text::backslashToSlash;

// The shared directory a folder or directory field starts in, and the rest of the field
// relative to it; an empty root when the first element names no shared directory.
struct Placement {
  std::string root;
  std::string rest;
};

Placement placeInShare(const std::string& virtualPath) {
  const MulPathMgr& mgr = mulPathMgr();
  if (mgr.SubRootPaths.empty()) return {};
  if (!mgr.multiMode()) return {mgr.SubRootPaths.front(), backslashToSlash(virtualPath)};
  return {mgr.subRealRootPath(virtualPath), MulPathMgr::peelRealRootPath(virtualPath)};
}

// The top-level entry of the virtual root that holds `real`, a path inside the shared
// directory `root`, as the gate looks it up: the entry a link leads to when that is shared.
std::string topEntryOf(const std::string& real, const std::string& root,
                       FinalLink final = FinalLink::Follow) {
  if (std::optional<std::string> top = ResolvedTop(mulPathMgr()).topOf(real, final)) return *top;
  if (mulPathMgr().multiMode()) return baseName(root);
  std::string_view rest = std::string_view(real).substr(std::min(real.size(), root.size()));
  size_t start = rest.find_first_not_of('/');
  if (start == std::string_view::npos) return "/";
  rest.remove_prefix(start);
  return std::string(rest.substr(0, rest.find('/')));
}

// The gate granted the request by the top-level entry of the judged path as the path mapping
// reads it, while upload and new directory join the path themselves. A few spellings make the
// two part ways ("docs/music/x" with several shares lands in music, "/<share name>/x" with one
// share in the entry of that name); such a path would be written where no rule was
// consulted, so it is refused. What the join reaches is judged as it is opened, and written
// only through what was opened.
struct JudgedReach {
  bool inside = false;            // it lies in the entry the request was granted on
  std::optional<Reached> opened;  // what the resolution opened, when it could
};

JudgedReach reachInJudgedEntry(const http::Request& req, const std::string& real,
                               const std::string& root) {
  JudgedReach out;
  if (!req.judged) return out;
  std::optional<std::string> top =
      ResolvedTop(mulPathMgr()).topOf(real, FinalLink::Follow, nullptr, nullptr, &out.opened);
  if (!top) top = topEntryOf(real, root);
  out.inside = req.judged->top == *top;
  return out;
}

// The directory a route that acts on an entry itself (a rename, a removal) finds it in, held
// open by the gate, and the entry's name there.
struct JudgedEntryPlace {
  const fs::UniqueFd* dir = nullptr;
  std::string dirPath;
  std::string name;
};

JudgedEntryPlace entryPlaceOf(const http::Request& req) {
  JudgedEntryPlace at;
  if (!req.judged || !req.judged->parent || !req.judged->resolved) return at;
  const std::string& resolved = *req.judged->resolved;
  const size_t cut = resolved.rfind('/');
  if (cut == std::string::npos || cut + 1 >= resolved.size()) return at;
  at.dir = req.judged->parent.get();
  at.dirPath = cut == 0 ? std::string("/") : resolved.substr(0, cut);
  at.name = resolved.substr(cut + 1);
  return at;
}

// Only "no such entry" counts as free; an entry that cannot be queried may well exist.
bool isMissingAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Makes the elements of `at.path` that do not exist, each in the one made before it, starting
// in the directory the resolution opened: a link put in the place of one of them is refused
// rather than followed. An element on the way made by someone else meanwhile is taken as it is
// when it is a directory; the last one already there is EEXIST.
std::error_code makeDirsBelow(const Reached& at) {
  std::vector<std::string> names;
  std::string_view rest = at.path;
  for (int i = 0; i < at.missing; ++i) {
    const size_t cut = rest.rfind('/');
    if (cut == std::string_view::npos) return std::make_error_code(std::errc::invalid_argument);
    names.emplace(names.begin(), rest.substr(cut + 1));
    rest = rest.substr(0, cut);
  }
  fs::UniqueFd held;
  int dirFd = at.fd.get();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (::mkdirat(dirFd, name.c_str(), 0777) != 0 && (errno != EEXIST || i + 1 == names.size()))
      return {errno, std::system_category()};
    fs::UniqueFd next(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {errno, std::system_category()};
    held = std::move(next);
    dirFd = held.get();
  }
  return {};
}

// Where an upload goes: the folder, opened as the judgement reached it, and the name in it.
struct UploadPlace {
  std::shared_ptr<const fs::UniqueFd> dir;  // O_PATH of the folder
  std::string dirPath;                      // the folder's link-free path
  std::string target;                       // the folder's path as mapped, joined with the name
  std::string name;
};

// Nullopt when the folder names no shared directory, the result would leave it, or the folder
// lies in another top-level entry than the one the request was granted on. The folder is
// judged by what the one resolution opened, and the file is made through that descriptor.
std::optional<UploadPlace> uploadTarget(const http::Request& req, const std::string& folderPath,
                                        const std::string& name) {
  std::string folder = backslashToSlash(folderPath);
  if (mulPathMgr().multiMode() && (folder.empty() || folder.front() != '/')) folder.insert(0, "/");
  Placement at = placeInShare(folder);
  if (at.root.empty()) return std::nullopt;
  std::string dir = joinClean(at.root, at.rest);
  std::string target = joinClean(dir, name);
  if (!MulPathMgr::isWithinRoot(target, at.root) || !req.judged) return std::nullopt;
  JudgedReach reach = reachInJudgedEntry(req, dir, at.root);
  if (!reach.inside) return std::nullopt;
  UploadPlace place;
  place.target = std::move(target);
  place.name = name;
  // A folder that is not there fails where the file is made, as it always did.
  if (reach.opened && reach.opened->whole) {
    place.dirPath = std::move(reach.opened->path);
    place.dir = std::make_shared<const fs::UniqueFd>(std::move(reach.opened->fd));
  }
  return place;
}

enum class StoreOutcome { Stored, Exists, Failed };

// Only "no such entry" counts as free; an entry that cannot be queried may well exist.
bool isMissingIn(const UploadPlace& at) {
  if (!at.dir) return isMissing(at.target);
  return isMissingAt(at.dir->get(), at.name);
}

// A directory of the upload's name is never replaced by a file.
bool isDirectoryIn(const UploadPlace& at) {
  struct stat st;
  const int found = at.dir ? ::fstatat(at.dir->get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(at.target.c_str(), &st);
  return found == 0 && S_ISDIR(st.st_mode);
}

// An upload with the field overwrite=1 puts its file in the place of one of that name; that
// takes away the old file, so it needs the delete right besides the write right the gate
// granted.
bool overwriteAsked(const std::optional<std::string>& field) { return field && *field == "1"; }

bool mayReplace(const http::Request& req) {
  return req.judged && hasDeletePermission(authority().getAccessMask(req.account, req.judged->top));
}

// Gives the complete file its name: in the place of the old file when replacing, else only
// where nothing has that name.
StoreOutcome placeUpload(PendingFile& file, const UploadPlace& at, bool replace) {
  std::error_code ec = replace ? file.placeReplaceAt(at.name) : file.placeNoReplaceAt(at.name);
  if (ec == std::errc::file_exists) {
    log::warn("it's exist: " + at.target);
    return StoreOutcome::Exists;
  }
  if (ec) {
    log::error("os.OpenFile(" + at.target + ") fail: " + errorText(ec));
    return StoreOutcome::Failed;
  }
  return StoreOutcome::Stored;
}

std::error_code createIn(PendingFile& file, const UploadPlace& at) {
  if (!at.dir) return {ENOENT, std::system_category()};
  return file.createAt(at.dir->get(), at.dirPath, "upload");
}

// The part's content under a temporary name beside the target, then moved to the target
// (without replacing anything unless `replace`): the target never holds a partial upload.
StoreOutcome storeUpload(const UploadPlace& at, const http::FilePart& part, bool replace) {
  const std::string& target = at.target;
  PendingFile file;
  if (std::error_code ec = createIn(file, at)) {
    log::error("os.OpenFile(" + target + ") fail: " + errorText(ec));
    return StoreOutcome::Failed;
  }
  std::error_code ec;
  if (part.inMemory()) {
    ec = file.write(part.data);
  } else {
    uint64_t copied = 0;
    ec = file.copyFrom(part.spooledPath, copied);
    if (!ec && copied != part.size) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) {
    log::error("Write to " + target + " fail: " + errorText(ec));
    return StoreOutcome::Failed;
  }
  return placeUpload(file, at, replace);
}

// The first "file" part of an upload written to its temporary name in the target directory
// while it arrives.
struct DirectUpload {
  PendingFile file;
  std::string target;
  bool asked = false;

  int open(const http::Request& req, const std::string& folder, const std::string& field,
           const http::FilePart& part) {
    if (field != "file" || asked) return -1;
    asked = true;
    std::string name = uploadFileName(part.fileName);
    if (!isPlainName(name)) return -1;
    std::optional<UploadPlace> at = uploadTarget(req, folder, name);
    if (!at) return -1;
    // The fields before the file have been read: an overwrite asked there is known now.
    const bool replace = overwriteAsked(req.formValueReadSoFar("overwrite")) && mayReplace(req);
    if (replace ? isDirectoryIn(*at) : !isMissingIn(*at)) return -1;
    if (std::error_code ec = createIn(file, *at)) return -1;
    target = at->target;
    return file.fd();
  }

  StoreOutcome place(const UploadPlace& at, bool replace) {
    if (at.target != target) return StoreOutcome::Failed;
    return placeUpload(file, at, replace);
  }
};

}  // namespace

HandlerResult upload(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> folder = judgedPath(req);
  if (!folder) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  // The folder came before the file (as the browser sends it) and is granted: the file goes
  // straight to its temporary name beside the target, so its bytes are written once.
  DirectUpload direct;
  http::FileSink sink = [&direct, &req, &folder](const std::string& field,
                                                 const http::FilePart& part) {
    return direct.open(req, *folder, field, part);
  };
  req.sinkFileParts(sink);
  // A body cut short still leaves the parts read before the fault; none of them counts.
  bool parsed = co_await req.parseForm();
  http::FilePart* part = co_await req.formFile("file");
  // A file part that could not be stored (a full disk) is the server's failure, whatever the
  // rest of the body would have been.
  if (int err = req.fileWriteError()) {
    std::string where = req.fileWriteErrorPath();
    if (where.empty()) where = direct.target;
    log::error("Write to " + where + " fail: " + errorText({err, std::system_category()}));
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  if (!parsed || req.bodyFailed() || !part) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const bool replace = overwriteAsked(co_await req.formValue("overwrite"));
  if (replace && !mayReplace(req)) {
    co_await responseError(res, req, 403, kNoPrivilege);
    co_return;
  }
  std::string name = uploadFileName(part->fileName);
  if (!isPlainName(name)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::optional<UploadPlace> at = uploadTarget(req, *folder, name);
  if (!at) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  if (replace ? isDirectoryIn(*at) : !isMissingIn(*at)) {
    log::warn("it's exist: " + at->target);
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }

  auto store = [&at, part, replace] { return storeUpload(*at, *part, replace); };
  StoreOutcome outcome;
  if (part->sunk) {
    outcome = direct.place(*at, replace);
  } else if (!part->inMemory() || part->size > kInlineCopyLimit) {
    outcome = co_await runBlocking(store);
  } else {
    outcome = store();
  }
  if (outcome == StoreOutcome::Exists) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  if (outcome == StoreOutcome::Failed) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 201);
  log::info(logPrefix(req, req.account) + "uploaded '" + name + "'");
}

HandlerResult rename(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> newField = co_await req.formValue("new");
  std::optional<std::string> oldPath = judgedPath(req);
  std::optional<std::string> newName = decodePathField(newField);
  if (!oldPath || !newName) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  if (isRootPath(*oldPath)) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  std::string real = mulPathMgr().realPath(*oldPath);
  // A shared directory itself would be renamed in the directory above it, outside the share.
  std::string root = real.empty() ? std::string() : sharedDirOf(real);
  if (real.empty() || root.empty() || real == root) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  if (!isPlainName(*newName)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::string target = joinClean(parentDir(real), *newName);
  // The entry is renamed in the directory the gate judged it in, held open since.
  const JudgedEntryPlace at = entryPlaceOf(req);
  // A renamed top-level entry leaves the rule of its old name for that of the new one: it
  // needs the write right there, and the delete right where it vanishes from.
  const std::string fromTop = req.judged ? req.judged->top : std::string("/");
  std::optional<std::string> toTop;
  if (at.dir) toTop = ResolvedTop(mulPathMgr()).topOfResolved(joinClean(at.dirPath, *newName));
  if (!toTop) toTop = topEntryOf(target, root, FinalLink::AsEntry);
  if (*toTop != fromTop) {
    const Authority& auth = authority();
    if (!hasWritePermission(auth.getAccessMask(req.account, *toTop)) ||
        !hasDeletePermission(auth.getAccessMask(req.account, fromTop))) {
      co_await responseError(res, req, 403, kNoPrivilege);
      co_return;
    }
  }
  // A source folder that is not there fails where the entry is renamed, as it always did.
  if (!at.dir) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  const int dirFd = at.dir->get();
  if (!isMissingAt(dirFd, *newName)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  // Something created under the new name since the test above is not replaced.
  std::error_code ec;
  if (::renameat2(dirFd, at.name.c_str(), dirFd, newName->c_str(), RENAME_NOREPLACE) != 0) {
    ec = {errno, std::system_category()};
    if (ec.value() == EINVAL || ec.value() == ENOSYS || ec.value() == EOPNOTSUPP) {
      ec.clear();
      if (::renameat(dirFd, at.name.c_str(), dirFd, newName->c_str()) != 0)
        ec = {errno, std::system_category()};
    }
  }
  if (ec) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 201);
  log::info(logPrefix(req, req.account) + "renamed '" + baseName(real) + "' to '" +
            baseName(target) + "'");
}

HandlerResult deletefile(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> filepath = judgedPath(req);
  if (!filepath) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const MulPathMgr& mgr = mulPathMgr();
  std::string real = isRootPath(*filepath) ? std::string() : mgr.realPath(*filepath);
  // A shared directory itself is never removed, whatever the spelling ("/.", the share's own
  // name): the entries of the virtual root are the configuration's, not the clients'.
  const bool sharedDirItself =
      std::find(mgr.SubRootPaths.begin(), mgr.SubRootPaths.end(), real) != mgr.SubRootPaths.end();
  if (real.empty() || sharedDirItself) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  // The entry goes from the directory the gate judged it in, held open since; everything
  // below it is opened beneath that, refusing links.
  const JudgedEntryPlace at = entryPlaceOf(req);
  if (!at.dir || isMissingAt(at.dir->get(), at.name)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  auto removeTree = [&at]() noexcept {
    std::error_code err;
    try {
      std::vector<fs::RemoveFailure> failures = fs::removeTreeAt(at.dir->get(), at.name);
      if (!failures.empty()) err = {failures.front().error, std::system_category()};
    } catch (const std::exception&) {
      err = std::make_error_code(std::errc::not_enough_memory);
    }
    return err;
  };
  std::error_code ec = co_await runBlocking(removeTree);
  if (ec) {
    log::error("os.RemoveAll(" + real + ")fail: " + errorText(ec));
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 204);
  log::info(logPrefix(req, req.account) + "removed '" + *filepath + "'");
}

HandlerResult createDir(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> filepath = judgedPath(req);
  if (!filepath) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  // Every directory the path makes takes its name from it.
  if (holdsOwnName(*filepath)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  Placement at = placeInShare(*filepath);
  std::string real = at.root.empty() ? std::string() : joinClean(at.root, at.rest);
  JudgedReach reach;
  if (!real.empty() && MulPathMgr::isWithinRoot(real, at.root))
    reach = reachInJudgedEntry(req, real, at.root);
  if (!reach.inside) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  // Something there already, or a path that cannot be looked at.
  if (!reach.opened || reach.opened->whole) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::error_code ec = makeDirsBelow(*reach.opened);
  if (ec == std::errc::file_exists) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  if (ec) {
    log::error("os.MkdirAll(" + real + ")fail: " + errorText(ec));
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  co_await responseStatus(res, 201);
  log::info(logPrefix(req, req.account) + "created directory '" + *filepath + "'");
}

HandlerResult isexist(http::Response& res, http::Request& req, const http::Params&) {
  // judgedPath refuses a NUL byte, which would cut the path short at the system call, after
  // the checks below.
  std::optional<std::string> judged = judgedPath(req);
  std::string file = judged.value_or(std::string());
  const MulPathMgr& mgr = mulPathMgr();
  std::string path;
  if (judged && !mgr.SubRootPaths.empty()) {
    if (!mgr.multiMode()) {
      path = joinClean(mgr.SubRootPaths.front(), backslashToSlash(file));
    } else {
      std::string dir = mgr.realPathForFile(file);
      if (!dir.empty()) path = joinClean(dir, lastElement(file));
    }
  }
  if (path.empty() || sharedDirOf(path).empty()) {
    co_await responseStatus(res, 403);
    co_return;
  }
  int status = isMissing(path) ? 404 : 201;
  co_await responseStatus(res, status);
}

}  // namespace tavu
