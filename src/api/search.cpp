#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/authority.h"
#include "access/resolved_top.h"
#include "api/error_reply.h"
#include "api/handlers.h"
#include "api/listing.h"
#include "config/settings.h"
#include "fs/dir_reader.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"
#include "web/icons.h"

namespace tavu {

namespace {

constexpr int kMatchLimit = 100;

struct SearchResult {
  int status = 200;
  std::string_view error;
  std::string body;
};

fs::UniqueFd openChildDir(int dirFd, const std::string& name) {
  return fs::UniqueFd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A shared directory itself is opened following links: it may be configured as a link to the
// data.
fs::UniqueFd openShare(const std::string& shared) {
  return fs::UniqueFd(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

class SearchRun {
 public:
  SearchRun(std::string upperText, bool preview, bool multi, const std::string& account)
      : text_(std::move(upperText)),
        preview_(preview),
        multi_(multi),
        account_(account),
        resolver_(mulPathMgr()) {}

  // A link that leads into a shared entry where the account has no right is left out, as
  // the listing leaves it out.
  bool linkHidden(const std::string& path) const {
    std::optional<std::string> top = resolver_.topOf(path, FinalLink::Follow);
    return top && authority().getAccessMask(account_, *top).empty();
  }

  bool matches(std::string_view name) const {
    return upperCase(name).find(text_) != std::string::npos;
  }
  bool overLimit() const { return count_ > kMatchLimit; }

  void append(std::string_view name, std::string_view path, bool dir, long long size,
              time_t modified, const std::string& realPath, std::string_view mask,
              std::string_view guestMask) {
    ++count_;
    // Past the limit the answer is the refusal whatever else is found; the text is no
    // longer needed.
    if (overLimit()) return;
    if (count_ > 1) out_.push_back(',');
    appendEntry(out_, name, path, dir, dir ? 0 : size, modified,
                icons::GetFileIcon(realPath, dir, mulPathMgr().Find(realPath), preview_), mask,
                guestMask, false);
  }

  // Reports every matching entry below `start` (not `start` itself). `base` is the shared
  // directory the paths are made relative to; `first` is put in front of them with several
  // shared directories.
  // `startFd` is `start` opened for reading.
  void walkTree(fs::UniqueFd startFd, const std::string& start, const std::string& base,
                const std::string& first, const std::string& mask, const std::string& guestMask) {
    base_ = &base;
    first_ = &first;
    mask_ = &mask;
    guestMask_ = &guestMask;
    walkDir(std::move(startFd), start);
  }

  std::string take() && { return std::move(out_); }

 private:
  // Within one directory the entries come in the order the file system gives them. Symbolic
  // links are reported but never followed, which also keeps link cycles from looping. Returns
  // false when the walk of this tree ends: at the first directory that cannot be read, or
  // once the limit is passed, after which nothing found could change the answer.
  // Each directory is read through the descriptor its parent opened it by, never by its path:
  // a directory swapped for a link meanwhile is not walked in its place.
  bool walkDir(fs::UniqueFd dirFd, const std::string& dir) {
    fs::DirReader reader(std::move(dirFd));
    std::optional<std::vector<fs::DirEntry>> entries = reader.readAll({.skipOwnNames = true});
    if (!entries) return false;
    const fs::UniqueFd held = reader.take();

    for (const fs::DirEntry& e : *entries) {
      const std::string path = text::joinPath(dir, e.name);
      if (e.type == fs::EntryType::Link && matches(e.name) && linkHidden(path)) continue;
      visit(held.get(), path, e.name);
      if (overLimit()) return false;
      if (e.type == fs::EntryType::Directory && !walkDir(openChildDir(held.get(), e.name), path))
        return false;
    }
    return true;
  }

  void visit(int dirFd, const std::string& path, const std::string& name) {
    if (!matches(name)) return;
    // Unlike the walk, the reported information is that of the link's target.
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) return;
    const std::string& base = *base_;
    const size_t skip = base.ends_with('/') ? base.size() : base.size() + 1;
    if (path.size() <= skip || !path.starts_with(base)) return;
    const std::string rel = text::backslashToSlash(std::string_view(path).substr(skip));
    const std::string virtualPath = multi_ ? "/" + *first_ + "/" + rel : "/" + rel;
    const bool dir = S_ISDIR(st.st_mode);
    append(name, virtualPath, dir, static_cast<long long>(st.st_size), st.st_mtime, path, *mask_,
           *guestMask_);
  }

  std::string text_;
  bool preview_;
  bool multi_;
  const std::string& account_;
  ResolvedTop resolver_;
  int count_ = 0;
  std::string out_;
  const std::string* base_ = nullptr;
  const std::string* first_ = nullptr;
  const std::string* mask_ = nullptr;
  const std::string* guestMask_ = nullptr;
};

SearchResult refused(int status, std::string_view message) {
  SearchResult r;
  r.status = status;
  r.error = message;
  return r;
}

SearchResult runSearch(const std::string& text, const std::string& account) {
  const MulPathMgr& mgr = mulPathMgr();
  const Authority& auth = authority();
  const bool multi = mgr.SubRootPaths.size() != 1;
  SearchRun run(upperCase(text), settings().imagePreview, multi, account);
  const std::string none;

  if (!multi) {
    const std::string& shared = mgr.SubRootPaths.front();
    fs::DirReader reader(openShare(shared));
    std::optional<std::vector<fs::DirEntry>> entries =
        reader.readAll({.sorted = true, .withStat = true, .skipOwnNames = true});
    if (!entries) return refused(500, kInternalError);
    const fs::UniqueFd sharedFd = reader.take();
    for (const fs::DirEntry& e : *entries) {
      const std::string guestMask = auth.getAccessMask("", e.name);
      const std::string mask = auth.getAccessMask(account, e.name);
      if (mask.empty()) continue;
      const std::string real = text::joinPath(shared, e.name);
      // The top-level entry as the directory holds it: a link is reported, not walked.
      const bool dir = S_ISDIR(e.info.st_mode);
      if (run.matches(e.name) && !(S_ISLNK(e.info.st_mode) && run.linkHidden(real))) {
        run.append(e.name, "/" + e.name, dir, static_cast<long long>(e.info.st_size),
                   e.info.st_mtime, real, mask, guestMask);
      }
      if (dir)
        run.walkTree(openChildDir(sharedFd.get(), e.name), real, shared, none, mask, guestMask);
      if (run.overLimit()) return refused(403, kForbidden);
    }
  } else {
    for (const std::string& shared : mgr.SubRootPaths) {
      const std::string name = baseName(shared);
      const std::string guestMask = auth.getAccessMask("", name);
      const std::string mask = auth.getAccessMask(account, name);
      if (mask.empty()) continue;
      if (run.matches(name)) {
        struct stat st;
        if (::stat(shared.c_str(), &st) != 0) return refused(500, kInternalError);
        run.append(name, "/" + name, true, 0, st.st_mtime, shared, mask, guestMask);
      }
      // The shared directory itself is read even when it is a link to the data.
      run.walkTree(openShare(shared), shared, shared, name, mask, guestMask);
      if (run.overLimit()) return refused(403, kForbidden);
    }
  }

  SearchResult result;
  // Whatever the account may do, the search claims no more than reading.
  appendHead(result.body, multi, "R");
  result.body += std::move(run).take();
  result.body += "]}";
  return result;
}

}  // namespace

HandlerResult search(http::Response& res, http::Request& req, const http::Params&) {
  std::optional<std::string> value = co_await req.formValue("str");
  std::string text = value.value_or(std::string());
  auto work = [&text, &req] { return runSearch(text, req.account); };
  SearchResult result = co_await runBlocking(work);
  if (result.status != 200) {
    co_await responseError(res, req, result.status, result.error);
    co_return;
  }
  co_await responseJson(res, 200, std::move(result.body));
}

}  // namespace tavu
