// Moving and copying many entries into one folder, and downloading a chosen set of entries as
// one archive. The gate has judged every entry and the folder, and opened them; the work goes
// through what it opened, and each entry's outcome is answered on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/archive_stream.h"
#include "api/error_reply.h"
#include "api/file_names.h"
#include "api/handlers.h"
#include "api/json_text.h"
#include "api/safe_write.h"
#include "api/session.h"
#include "api/zip_producer.h"
#include "fs/copy_tree.h"
#include "fs/own_names.h"
#include "fs/remove_tree.h"
#include "fs/unique_fd.h"
#include "http/blocking.h"
#include "http/content_disposition.h"
#include "http/request.h"
#include "http/response.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"
#include "text/utf8.h"

namespace tavu {

namespace {

// Per-entry failures the clients match on.
constexpr std::string_view kExists = "file exists";
constexpr std::string_view kNoSuchFile = "no such file";
constexpr std::string_view kNoSpace = "no space left on device";

// The archive's name when the request names none and the entries lie in the virtual root.
constexpr std::string_view kDefaultArchiveName = "files";

using http::JudgedTarget;

// Every target the gate judged on the field, in the order sent.
std::vector<const JudgedTarget*> judgedEntries(const http::Request& req) {
  std::vector<const JudgedTarget*> out;
  if (!req.judged) return out;
  out.reserve(1 + req.judgedMore.size());
  out.push_back(&*req.judged);
  for (const JudgedTarget& t : req.judgedMore) out.push_back(&t);
  return out;
}

// A target as the file system may be given it: its escapes were well-formed and it holds no
// NUL byte (the system calls would end the path there).
bool usable(const JudgedTarget& t) { return t.decoded && t.path.find('\0') == std::string::npos; }

bool allUsable(const std::vector<const JudgedTarget*>& entries) {
  return std::all_of(entries.begin(), entries.end(),
                     [](const JudgedTarget* t) { return usable(*t); });
}

// The virtual path as log lines show it: from the root, slashes only, cleaned.
std::string shownPath(std::string_view virt) {
  std::string path(1, '/');
  path += text::backslashToSlash(virt);
  return cleanPath(path);
}

// Whether the link-free path `p` is `base` or lies below it.
bool isWithinPath(std::string_view p, std::string_view base) {
  if (base == "/") return true;
  return p.starts_with(base) && (p.size() == base.size() || p[base.size()] == '/');
}

bool isSharedDir(const std::string& real) {
  const std::vector<std::string>& shares = mulPathMgr().SubRootPaths;
  return std::find(shares.begin(), shares.end(), real) != shares.end();
}

// What a client is told of a system error, by what it can do about it.
std::string_view failureText(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kNoSuchFile;
    case EEXIST:
    case ENOTEMPTY:
      return kExists;
    case ENOSPC:
    case EDQUOT:
      return kNoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return kForbidden;
    default:
      return kInternalError;
  }
}

// The folder the entries go into, as the gate opened it.
struct Folder {
  int fd = -1;
  std::string path;  // link-free
  std::string shown;
};

std::optional<Folder> folderOf(const std::optional<JudgedTarget>& to) {
  if (!to || !usable(*to) || holdsOwnName(to->path) || !to->real || to->real->empty() ||
      !to->entry || !to->resolved || !to->realStat || !S_ISDIR(to->realStat->st_mode))
    return std::nullopt;
  return Folder{to->entry->get(), *to->resolved, shownPath(to->path)};
}

bool isMissingAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Renames `name` of `fromDir` to `toName` of `toDir` unless that name is taken; errno on
// failure. A file system without an exchange-free rename gets a look first and a plain one.
bool renameNoReplaceAt(int fromDir, const std::string& name, int toDir, const std::string& toName) {
  if (::renameat2(fromDir, name.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (!isMissingAt(toDir, toName)) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(fromDir, name.c_str(), toDir, toName.c_str()) == 0;
}

// One entry's outcome: empty when done, else what the client is told.
using Outcome = std::string_view;

// The entry `source` (O_PATH), named `sourceName` in `sourceDir` (-1 when unknown), copied as
// `name` into the folder. Nothing appears under `name` before the copy is complete: a file is
// written under a temporary name and renamed, a folder is built under a temporary name of its
// own and renamed into place at the end; an interrupted copy leaves only names that listings
// never show.
Outcome copyInto(int source, int sourceDir, const std::string& sourceName, const Folder& to,
                 const std::string& name, const std::string& shownFrom) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return failureText(errno);
  fs::CopyOptions options;
  options.finalNamesBelow = true;
  auto report = [&](const fs::CopyFailure& f) {
    log::error("copy " + shownFrom + (f.rel.empty() ? "" : "/" + f.rel) + " to " + to.path + "/" +
               name + " fail: " + text::errorText(f.error));
    return failureText(f.error);
  };
  if (!S_ISDIR(st.st_mode)) {
    std::vector<fs::CopyFailure> failures =
        fs::copyTreeAt(source, sourceDir, sourceName, to.fd, to.path, name, options);
    if (failures.empty()) return {};
    if (failures.front().error == EEXIST) return kExists;
    return report(failures.front());
  }
  std::string temporary;
  std::vector<fs::CopyFailure> failures;
  for (int attempt = 0; attempt < 4; ++attempt) {
    temporary = ownTemporaryName("copy");
    if (temporary.empty()) return kInternalError;
    failures = fs::copyTreeAt(source, sourceDir, sourceName, to.fd, to.path, temporary, options);
    // Only a name taken by chance is worth another try; nothing was made then.
    if (failures.empty() || !failures.front().rel.empty() || failures.front().error != EEXIST)
      break;
    temporary.clear();
  }
  if (temporary.empty()) return kInternalError;
  if (failures.empty()) {
    if (renameNoReplaceAt(to.fd, temporary, to.fd, name)) return {};
    failures.push_back({"", false, errno});
  }
  fs::removeTreeAt(to.fd, temporary);
  if (failures.front().error == EEXIST && failures.front().rel.empty()) return kExists;
  return report(failures.front());
}

// The checks that concern an entry before anything is done with it.
Outcome refusalOf(const JudgedTarget& from) {
  if (!from.real || from.real->empty()) return kForbidden;
  // A shared directory is the configuration's, not the clients'; the virtual root is none.
  if (isRootPath(from.path) || holdsOwnName(from.path)) return kInvalidParameter;
  return {};
}

Outcome moveOne(const JudgedTarget& from, const Folder& to, std::string& movedName) {
  if (Outcome refused = refusalOf(from); !refused.empty()) return refused;
  if (isSharedDir(*from.real)) return kForbidden;
  // The entry itself, a link included, in the folder the gate found it in.
  if (!from.parent || !from.resolved) return kNoSuchFile;
  const std::string& resolved = *from.resolved;
  const size_t cut = resolved.rfind('/');
  if (cut == std::string::npos || cut + 1 >= resolved.size()) return kInvalidParameter;
  const std::string name = resolved.substr(cut + 1);
  const int fromDir = from.parent->get();
  if (isWithinPath(to.path, resolved)) return kInvalidParameter;  // into itself
  struct stat st {};
  if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failureText(errno);
  if (!isMissingAt(to.fd, name)) return kExists;
  movedName = name;
  if (renameNoReplaceAt(fromDir, name, to.fd, name)) return {};
  if (errno != EXDEV) return failureText(errno);
  // Across file systems: a copy that takes its name once complete, then the source goes.
  fs::UniqueFd source(::openat(fromDir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return failureText(errno);
  if (Outcome copied = copyInto(source.get(), fromDir, name, to, name, shownPath(from.path));
      !copied.empty())
    return copied;
  std::vector<fs::RemoveFailure> left = fs::removeTreeAt(fromDir, name);
  if (left.empty()) return {};
  log::error("remove " + shownPath(from.path) + "/" + left.front().rel +
             " after its copy fail: " + text::errorText(left.front().error));
  return failureText(left.front().error);
}

Outcome copyOne(const JudgedTarget& from, const Folder& to, std::string& copiedName) {
  if (Outcome refused = refusalOf(from); !refused.empty()) return refused;
  // What the path reaches, a link followed as the gate followed it; the copy takes the name
  // the client sees.
  if (!from.entry || !from.resolved) return kNoSuchFile;
  const std::string name = baseName(*from.real);
  if (name.empty() || name == "/" || isOwnName(name)) return kInvalidParameter;
  if (isWithinPath(to.path, *from.resolved)) return kInvalidParameter;  // into itself
  if (!isMissingAt(to.fd, name)) return kExists;
  copiedName = name;
  return copyInto(from.entry->get(), -1, name, to, name, shownPath(from.path));
}

struct EntryResult {
  std::string from;  // as judged, decoded
  Outcome error;
};

std::string resultsJson(const std::vector<EntryResult>& results) {
  std::string body = "{\"results\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) body += ',';
    body += "{\"from\":\"";
    appendJsonEscaped(body, results[i].from);
    body += "\",\"done\":";
    if (results[i].error.empty()) {
      body += "true}";
    } else {
      body += "false,\"error\":\"";
      appendJsonEscaped(body, results[i].error);
      body += "\"}";
    }
  }
  body += "]}";
  return body;
}

using EntryAction = Outcome (*)(const JudgedTarget&, const Folder&, std::string&);

HandlerResult moveOrCopy(http::Response& res, http::Request& req, EntryAction action,
                         std::string_view verb) {
  const std::vector<const JudgedTarget*> entries = judgedEntries(req);
  // Judged as the root when absent: an absent folder is no choice of the root.
  const bool named = (co_await req.formValue("to")).has_value();
  const std::optional<Folder> to = folderOf(req.judgedDestination);
  if (entries.empty() || !allUsable(entries) || !named || !to) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  const std::string prefix = logPrefix(req, req.account);
  auto work = [&entries, &to, action, verb, &prefix] {
    std::vector<EntryResult> results;
    results.reserve(entries.size());
    for (const JudgedTarget* from : entries) {
      std::string name;
      Outcome outcome = action(*from, *to, name);
      results.push_back({from->path, outcome});
      if (outcome.empty()) {
        const std::string into = to->shown == "/" ? "/" + name : to->shown + "/" + name;
        log::info(prefix + std::string(verb) + " '" + shownPath(from->path) + "' to '" + into +
                  "'");
      }
    }
    return results;
  };
  std::vector<EntryResult> results = co_await runBlocking(work);
  co_await responseJson(res, 200, resultsJson(results));
}

// The archive's name as a client may give it: one plain name without control characters, or
// none.
std::optional<std::string> archiveNameOf(std::string_view asked) {
  std::string name(text::trim(asked));
  if (name.ends_with(".zip")) name.resize(name.size() - 4);
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return std::nullopt;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = text::decodeUtf8(name, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f || cp == '/' || cp == '\\') return std::nullopt;
    i += n;
  }
  return name;
}

// The name of the folder the first entry lies in, as the default name of the archive.
std::string defaultArchiveName(const JudgedTarget& first) {
  std::string shown = shownPath(first.path);
  std::string folder = baseName(shown.substr(0, shown.rfind('/')));
  std::optional<std::string> name = archiveNameOf(folder);
  return name ? *name : std::string(kDefaultArchiveName);
}

// Names that two chosen entries share get a number in the archive: "a.txt", "a (2).txt".
std::string uniqueName(const std::string& name, bool dir, std::unordered_set<std::string>& taken) {
  std::string candidate = name;
  const size_t dot = dir ? std::string::npos : name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  for (int n = 2; taken.contains(candidate); ++n) {
    const std::string number = " (" + std::to_string(n) + ")";
    candidate = hasExtension ? name.substr(0, dot) + number + name.substr(dot) : name + number;
  }
  taken.insert(candidate);
  return candidate;
}

}  // namespace

HandlerResult moveEntries(http::Response& res, http::Request& req, const http::Params&) {
  co_await moveOrCopy(res, req, moveOne, "moved");
}

HandlerResult copyEntries(http::Response& res, http::Request& req, const http::Params&) {
  co_await moveOrCopy(res, req, copyOne, "copied");
}

HandlerResult downloadFiles(http::Response& res, http::Request& req, const http::Params&) {
  const std::vector<const JudgedTarget*> entries = judgedEntries(req);
  if (entries.empty() || !allUsable(entries)) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  ZipSource source;
  std::unordered_set<std::string> taken;
  std::vector<std::string> shown;
  for (const JudgedTarget* t : entries) {
    // The single shared directory holds top paths of several rules: it is downloaded as the
    // folder download gives it, not as one entry of a set.
    if (!t->real || t->real->empty() || isRootPath(t->path) || holdsOwnName(t->path) ||
        (!mulPathMgr().multiMode() && isSharedDir(*t->real))) {
      co_await responseError(res, req, 400, kInvalidParameter);
      co_return;
    }
    // Gone since it was chosen: the others are still worth having.
    if (!t->entry || !t->resolved || !t->realStat) continue;
    const bool dir = S_ISDIR(t->realStat->st_mode);
    source.entries.push_back({*t->resolved, uniqueName(baseName(*t->real), dir, taken)});
    shown.push_back(shownPath(t->path));
  }
  if (source.entries.empty()) {
    co_await responseError(res, req, 400, kInvalidParameter);
    co_return;
  }
  std::optional<std::string> asked = co_await req.formValue("name");
  std::optional<std::string> name = asked ? archiveNameOf(*asked) : std::nullopt;
  const std::string fileName = (name ? *name : defaultArchiveName(*entries.front())) + ".zip";
  const std::string disposition = http::contentDisposition("attachment", fileName);
  if (!co_await answerWithArchive(res, req, std::move(source), "downloadFiles", disposition))
    co_return;
  const std::string prefix = logPrefix(req, req.account);
  for (const std::string& path : shown) log::info(prefix + "downloaded '" + path + "'");
}

}  // namespace tavu
