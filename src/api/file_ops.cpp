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
#include "access/judged_place.h"
#include "access/resolved_top.h"
#include "api/error_reply.h"
#include "api/file_names.h"
#include "api/gate.h"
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

// What a handler that reads its path field in its own way (readPathField) acts on: the gate's
// judgement where it reads the field alike; elsewhere its own reading, judged the same way, and
// refused unless it lies in the entry the request was granted on. A reading that reaches the
// server's state folder gets the route's answer for it, as from the gate.
struct AsRead {
  std::optional<http::JudgedTarget> target;  // nullopt: refused, or hidden
  bool hidden = false;
};

AsRead judgedAsRead(const http::Request& req, PathField field) {
  AsRead out;
  if (!req.judged) return out;
  const http::JudgedTarget& judged = *req.judged;
  const FieldReading reading = readPathField(field, judged.path, mulPathMgr());
  if (reading.refused) return out;
  if (!reading.respelled) {
    out.target = judged;
    return out;
  }
  http::JudgedTarget own = judgeVirtualPath(*reading.respelled, FinalLink::Follow);
  out.hidden = own.inStateDir;
  if (own.top == judged.top && !own.inStateDir && own.real && !own.real->empty())
    out.target = std::move(own);
  return out;
}

// Only "no such entry" counts as free; an entry that cannot be queried may well exist.
bool isMissingAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The same for what a judgement names, a final link itself counting as an entry: looked up in
// the folder the gate held, else by the link-free path refusing links.
bool isMissingJudged(const http::JudgedTarget& t) {
  if (t.entry) return false;
  if (!t.resolved) return t.reachError == ENOENT;
  if (t.parent) {
    const JudgedPlace at = placeOfJudged(t);
    if (at) return isMissingAt(at.dir.get(), at.name);
  }
  return !fs::openNoLinks(*t.resolved, O_PATH) && errno == ENOENT;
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

// Where an upload goes: the name in the folder as the judgement reached it, and the folder's
// path as mapped joined with the name, for the messages.
struct UploadPlace {
  JudgedPlace at;
  std::string target;
};

// Nullopt when the folder names no shared directory (`hidden`, when given, tells whether it is
// the state folder). A folder that is not there fails where the file is made, as it always did.
std::optional<UploadPlace> uploadTarget(const http::Request& req, const std::string& name,
                                        bool* hidden = nullptr) {
  AsRead read = judgedAsRead(req, PathField::Folder);
  if (hidden) *hidden = read.hidden;
  const std::optional<http::JudgedTarget>& folder = read.target;
  if (!folder || !folder->real || folder->real->empty()) return std::nullopt;
  UploadPlace place;
  place.target = joinClean(*folder->real, name);
  place.at = placeInJudged(*folder, name);
  return place;
}

enum class StoreOutcome { Stored, Exists, Failed };

// Only "no such entry" counts as free; an entry that cannot be queried may well exist.
bool isMissingIn(const UploadPlace& place) {
  if (!place.at) return isMissing(place.target);
  return isMissingAt(place.at.dir.get(), place.at.name);
}

std::error_code createIn(PendingFile& file, const UploadPlace& place) {
  if (!place.at) return {ENOENT, std::system_category()};
  return file.createAt(place.at.dir.get(), place.at.dirPath, "upload");
}

// A directory of the upload's name is never replaced by a file.
bool isDirectoryIn(const UploadPlace& place) {
  struct stat st;
  const int found =
      place.at ? ::fstatat(place.at.dir.get(), place.at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
               : ::lstat(place.target.c_str(), &st);
  return found == 0 && S_ISDIR(st.st_mode);
}

// An upload with the field overwrite=1 puts its file in the place of one of that name; that
// takes away the old file, so the gate's rule asks the delete right besides the write right.
bool overwriteAsked(const std::optional<std::string>& field) { return field && *field == "1"; }

// Gives the complete file its name: in the place of the old file when replacing, else only
// where nothing has that name.
StoreOutcome placeUpload(PendingFile& file, const UploadPlace& place, bool replace) {
  std::error_code ec =
      replace ? file.placeReplaceAt(place.at.name) : file.placeNoReplaceAt(place.at.name);
  if (ec == std::errc::file_exists) {
    log::warn("it's exist: " + place.target);
    return StoreOutcome::Exists;
  }
  if (ec) {
    log::error("os.OpenFile(" + place.target + ") fail: " + errorText(ec));
    return StoreOutcome::Failed;
  }
  return StoreOutcome::Stored;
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

  int open(const http::Request& req, const std::string& field, const http::FilePart& part) {
    if (field != "file" || asked) return -1;
    asked = true;
    std::string name = uploadFileName(part.fileName);
    if (!isPlainName(name)) return -1;
    std::optional<UploadPlace> at = uploadTarget(req, name);
    if (!at) return -1;
    // The fields before the file have been read: an overwrite asked there is known now.
    const bool replace =
        overwriteAsked(req.formValueReadSoFar("overwrite")) && judgedMayReplace(req);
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
  http::FileSink sink = [&direct, &req](const std::string& field, const http::FilePart& part) {
    return direct.open(req, field, part);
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
  if (replace && !judgedMayReplace(req)) {
    co_await responseError(res, req, 403, kNoPrivilege);
    co_return;
  }
  std::string name = uploadFileName(part->fileName);
  if (!isPlainName(name)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  bool hidden = false;
  std::optional<UploadPlace> at = uploadTarget(req, name, &hidden);
  if (hidden) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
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
  const std::string real = req.judged->real.value_or(std::string());
  // A shared directory itself would be renamed in the directory above it, outside the share.
  if (real.empty() || mulPathMgr().isSharedDir(real)) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  if (!isPlainName(*newName)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  // The entry is renamed in the directory the gate judged it in, held open since.
  const JudgedPlace at = placeOfJudged(*req.judged);
  // A renamed top-level entry leaves the rule of its old name for that of the new one: the
  // gate judged the new name too.
  // A source folder that is not there fails where the entry is renamed, as it always did.
  if (!at) {
    co_await responseError(res, req, 500, kInternalError);
    co_return;
  }
  const int dirFd = at.dir.get();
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
  log::info(logPrefix(req, req.account) + "renamed '" + baseName(real) + "' to '" + *newName + "'");
}

HandlerResult deletefile(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> filepath = judgedPath(req);
  if (!filepath) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const std::string real =
      isRootPath(*filepath) ? std::string() : req.judged->real.value_or(std::string());
  // A shared directory itself is never removed, whatever the spelling ("/.", the share's own
  // name): the entries of the virtual root are the configuration's, not the clients'.
  if (real.empty() || mulPathMgr().isSharedDir(real)) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  // The entry goes from the directory the gate judged it in, held open since; everything
  // below it is opened beneath that, refusing links.
  const JudgedPlace at = placeOfJudged(*req.judged);
  if (!at || isMissingAt(at.dir.get(), at.name)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  auto removeTree = [&at]() noexcept {
    std::error_code err;
    try {
      std::vector<fs::RemoveFailure> failures = fs::removeTreeAt(at.dir.get(), at.name);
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
  const AsRead read = judgedAsRead(req, PathField::NewDir);
  const std::optional<http::JudgedTarget>& dir = read.target;
  if (read.hidden) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  if (!dir || !dir->real || dir->real->empty()) {
    co_await responseError(res, req, 403, kForbidden);
    co_return;
  }
  const std::string& real = *dir->real;
  // Something there already, or a path that cannot be looked at.
  if (!dir->resolved || dir->entry) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::error_code ec;
  if (std::optional<Reached> below = missingBelowJudged(*dir))
    ec = makeDirsBelow(*below);
  else
    ec = {errno, std::system_category()};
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
  // judgedPath refuses a NUL byte, which would cut the path short at the system call.
  AsRead read;
  if (judgedPath(req)) read = judgedAsRead(req, PathField::File);
  const std::optional<http::JudgedTarget>& file = read.target;
  if (read.hidden) {
    co_await responseStatus(res, 404);
    co_return;
  }
  if (!file || !file->real || file->real->empty()) {
    co_await responseStatus(res, 403);
    co_return;
  }
  co_await responseStatus(res, isMissingJudged(*file) ? 404 : 201);
}

}  // namespace tavu
