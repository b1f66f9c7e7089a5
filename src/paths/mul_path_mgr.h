#pragma once
// The table of shared directories and the only place where client (virtual) paths become
// real file-system paths. Every mapping keeps its result inside the shared directory it
// belongs to; an empty result means "refused".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

// Lexical clean of a slash-separated path: no duplicate separators, no "." elements, each
// ".." removes the element before it (".." at the root of an absolute path vanishes), no
// trailing separator except for "/" itself. An empty text gives ".".
std::string cleanPath(std::string_view p);

// Whether cleanPath(p) == p, without building the cleaned text.
bool isCleanPath(std::string_view p);

// Last element of a real path; "/" for the file-system root.
std::string baseName(std::string_view p);

// `p` made absolute against the current working directory and cleaned; nullopt when the
// working directory cannot be read.
std::optional<std::string> makeAbsolute(std::string_view p);

// Upper case by the Unicode simple case mapping of each code point; bytes that are not UTF-8
// stay as they are.
std::string upperCase(std::string_view s);

class MulPathMgr {
 public:
  std::vector<std::string> SubRootPaths;

  // Builds the table from candidate directory texts; false (table unchanged) when none is
  // usable.
  bool initMulPathMgr(const std::vector<std::string>& texts);

  bool multiMode() const { return SubRootPaths.size() > 1; }

  std::string realPath(std::string_view v) const;
  // With one shared directory: whether realPath takes the first element of `v` for the
  // directory's own name ("/docs/a" is "a" in /srv/docs).
  bool readsFirstAsShare(std::string_view v) const;
  // Whether the real path is one of the shared directories themselves.
  bool isSharedDir(std::string_view real) const;
  std::string realPathForFile(std::string_view v) const;
  static std::string extractFileName(std::string_view p);
  static std::string peelRealRootPath(std::string_view v);
  std::string subRealRootPath(std::string_view v) const;
  std::string matched(std::string_view name) const;
  std::string Find(std::string_view p) const;
  static bool isWithinRoot(std::string_view p, std::string_view root);

 private:
  std::string realPathInSingle(std::string_view v) const;
};

// Why no text names a usable directory, for the message that refuses them: every non-empty
// text with its reason ("\"/srv/x\": no such directory"), or that none is named.
std::string unusableDirectoriesReason(const std::vector<std::string>& texts);

// The process-wide table.
MulPathMgr& mulPathMgr();

}  // namespace tavu
