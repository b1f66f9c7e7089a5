/*
 * Reduces, checks and re-spells the names and paths clients send, before file operations act on
 * them. The helpers keep no state between calls, and only readPathField consults the path manager.
 * For an upload, uploadFileName runs first, isPlainName then judges its result, and joinClean puts
 * the accepted name under the folder; the reduction alone may still yield an empty name or "..".
 */
#include "api/file_names.h"

#include "fs/own_names.h"
#include "http/url.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || isOwnName(name)) return false;
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool isRootPath(std::string_view virtualPath) {
  return virtualPath.find_first_not_of("/\\") == std::string_view::npos;
}

std::string uploadFileName(std::string_view clientName) {
  std::string_view s = clientName;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  size_t sep = s.find_last_of("/\\");
  if (sep != std::string_view::npos) s.remove_prefix(sep + 1);
  auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Matters for "C:a.txt", which has no separator and becomes "a.txt"; a bare "C:" becomes empty.
  if (s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':') s.remove_prefix(2);
  return std::string(s);
}

std::string lastElement(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

FieldReading readPathField(PathField field, std::string_view text, const MulPathMgr& mgr) {
  FieldReading out;
  if (!mgr.multiMode()) {
    // The directory joined with the text as it is: "./" keeps the mapping from taking the
    // first element for the directory's name.
    if (mgr.readsFirstAsShare(text)) out.respelled = "./" + std::string(text);
    return out;
  }
  std::string t = text::backslashToSlash(text);
  if (field == PathField::File) {
    // The folder part mapped on its own, then the last element.
    if (mgr.realPathForFile(text).empty())
      out.refused = true;
    else if (t.find('/') == std::string::npos)
      out.respelled = "/" + t + "/" + t;
    return out;
  }
  // Folder "docs" becomes "/docs" and returns just below with nothing set, so the gate's reading
  // stands; a NewDir "docs" stays bare and goes on to the share lookup.
  if (field == PathField::Folder && (t.empty() || t.front() != '/')) t.insert(0, "/");
  if (t.starts_with('/') && !t.starts_with("//")) return out;
  const std::string share = mgr.subRealRootPath(t);
  if (share.empty())
    out.refused = true;
  else
    out.respelled = "/" + baseName(share) + "/" + MulPathMgr::peelRealRootPath(t);
  return out;
}

std::string textNoteName(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return "text-" + std::string(stamp, n) + ".txt";
}

std::optional<std::string> decodePathField(const std::optional<std::string>& raw) {
  if (!raw) return std::string();
  std::optional<std::string> decoded = http::decodeQueryComponent(*raw);
  // Checked after decoding, since "%00" turns into a NUL only then.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::string joinClean(std::string_view dir, std::string_view rel) {
  std::string joined(dir);
  joined += '/';
  joined += rel;
  return cleanPath(joined);
}

std::string parentDir(std::string_view realPath) {
  size_t sep = realPath.rfind('/');
  if (sep == std::string_view::npos) return ".";
  // For "/a" the substring before the separator would be empty, so the root is returned
  // explicitly.
  if (sep == 0) return "/";
  return std::string(realPath.substr(0, sep));
}

}  // namespace tavu
