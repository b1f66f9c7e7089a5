#include "paths/mul_path_mgr.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "text/text.h"
#include "text/utf8.h"

namespace tavu {

namespace {

// One left-to-right pass, so "///" becomes "//": a path that starts with three slashes keeps
// an empty first element and is refused in multi-directory mode.
std::string collapseDoubleSlashesOnce(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
  }
  return out;
}

using text::decodeUtf8;
using text::encodeUtf8;
using text::split;

std::string join(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

bool isRootDir(std::string_view p) { return baseName(p) == "/"; }

// The process locale may be "C", where towupper leaves everything beyond ASCII alone; a
// private UTF-8 locale gives the Unicode simple case mapping regardless.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = nullptr;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (!loc) loc = utf8Locale();
    char32_t up = cp;
    if (loc) {
      wint_t u = towupper_l(static_cast<wint_t>(cp), loc);
      if (u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF)) up = static_cast<char32_t>(u);
    }
    encodeUtf8(up, out);
    i += len;
  }
  return out;
}

// One pass over the text, writing each kept element behind the last; ".." takes the output
// back to the slash before the element it removes. No element list is built: paths are
// cleaned several times for every request.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out(n, '\0');
  size_t w = 0;     // bytes written
  size_t keep = 0;  // the output up to here is never taken back ("/" or leading ".."s)
  size_t r = 0;
  if (rooted) {
    out[w++] = '/';
    r = keep = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (w > keep) {
        --w;
        while (w > keep && out[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) out[w++] = '/';
        out[w++] = '.';
        out[w++] = '.';
        keep = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) out[w++] = '/';
      while (r < n && p[r] != '/') out[w++] = p[r++];
    }
  }
  if (w == 0) return ".";
  out.resize(w);
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  const bool rooted = p[0] == '/';
  size_t start = rooted ? 1 : 0;
  bool leading = !rooted;  // still in a relative path's run of leading ".." elements
  for (;;) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view e = p.substr(start, end - start);
    if (e.empty() || e == ".") return false;
    if (e == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    if (end == p.size()) return true;
    start = end + 1;
  }
}

namespace {

// baseName without the copy; "/" for the root.
std::string_view baseNameView(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

std::string_view withoutLeadingSeparators(std::string_view v) {
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  return v;
}

// Whether the first element of `rest` (no leading separator) is `base`. The text is read with
// its backslashes as slashes, so a base name that holds one never matches.
bool leadsWithBase(std::string_view rest, std::string_view base) {
  return base.find('\\') == std::string_view::npos && rest.starts_with(base) &&
         (rest.size() == base.size() || rest[base.size()] == '/' || rest[base.size()] == '\\');
}

}  // namespace

std::string baseName(std::string_view p) { return std::string(baseNameView(p)); }

std::optional<std::string> makeAbsolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::string buf(PATH_MAX, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.data()));
  return cleanPath(buf + "/" + std::string(p));
}

bool MulPathMgr::initMulPathMgr(const std::vector<std::string>& texts) {
  std::vector<std::string> accepted;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    std::optional<std::string> abs = makeAbsolute(text);
    if (!abs) continue;
    struct stat st;
    if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string c = cleanPath(*abs);
    const std::string cu = upperCase(c);

    bool nested = false;
    for (std::string& e : accepted) {
      const std::string eu = upperCase(e);
      if (cu.starts_with(eu)) {  // inside e, e itself, or e's text continued
        nested = true;
        break;
      }
      if (eu.starts_with(cu)) {  // c encloses e: it takes e's place, nothing else is compared
        e = c;
        nested = true;
        break;
      }
    }
    if (nested) continue;

    const std::string base = baseName(c);
    bool sameBase = false;
    for (const std::string& e : accepted) {
      if (baseName(e) == base) {
        sameBase = true;
        break;
      }
    }
    if (!sameBase) accepted.push_back(std::move(c));
  }

  if (accepted.empty()) return false;
  if (accepted.size() == 1) {
    SubRootPaths = std::move(accepted);
    return true;
  }
  std::vector<std::string> table;
  for (std::string& e : accepted)
    if (!isRootDir(e)) table.push_back(std::move(e));
  if (table.empty()) table.push_back(accepted.front());
  SubRootPaths = std::move(table);
  return true;
}

std::string unusableDirectoriesReason(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    std::string why;
    std::optional<std::string> abs = makeAbsolute(text);
    struct stat st;
    if (!abs)
      why = "the working directory cannot be read: " + text::errorText(errno);
    else if (::stat(abs->c_str(), &st) != 0)
      why = errno == ENOENT ? std::string("no such directory") : text::errorText(errno);
    else if (!S_ISDIR(st.st_mode))
      why = "not a directory";
    else
      continue;  // usable: the reason is for the others
    if (!out.empty()) out += "; ";
    out += "\"" + text + "\": " + why;
  }
  return out.empty() ? std::string("no directory is named") : out;
}

std::string MulPathMgr::realPath(std::string_view v) const {
  // The system calls would stop at a NUL byte and see a different (shorter) path than the
  // one checked here.
  if (SubRootPaths.empty() || v.find('\0') != std::string_view::npos) return {};
  if (!multiMode()) return realPathInSingle(v);
  std::string t = text::backslashToSlash(v);
  t = collapseDoubleSlashesOnce(t);
  if (t.empty() || t[0] != '/') t.insert(t.begin(), '/');
  if (t == "/") return {};

  std::vector<std::string_view> parts = split(t, '/');
  std::string root = matched(parts[1]);
  if (root.empty()) return {};
  std::string result = cleanPath(root + "/" + extractFileName(t));
  if (!isWithinRoot(result, root)) return {};
  return result;
}

// With one shared directory the first element may name the directory itself ("/docs/a" is
// "a" in /srv/docs); doubled slashes are cleaned away with the rest, so the path is built in
// one buffer and cleaned once.
std::string MulPathMgr::realPathInSingle(std::string_view v) const {
  const std::string& root = SubRootPaths.front();
  std::string_view rest = withoutLeadingSeparators(v);
  if (rest.empty()) return root;
  if (leadsWithBase(rest, baseNameView(root))) rest.remove_prefix(baseNameView(root).size());
  std::string joined;
  joined.reserve(root.size() + 1 + rest.size());
  joined.append(root);
  joined.push_back('/');
  const size_t from = joined.size();
  joined.append(rest);
  std::replace(joined.begin() + static_cast<std::ptrdiff_t>(from), joined.end(), '\\', '/');
  std::string result = cleanPath(joined);
  if (!isWithinRoot(result, root)) return {};
  return result;
}

bool MulPathMgr::readsFirstAsShare(std::string_view v) const {
  return SubRootPaths.size() == 1 &&
         leadsWithBase(withoutLeadingSeparators(v), baseNameView(SubRootPaths.front()));
}

bool MulPathMgr::isSharedDir(std::string_view real) const {
  return std::find(SubRootPaths.begin(), SubRootPaths.end(), real) != SubRootPaths.end();
}

std::string MulPathMgr::realPathForFile(std::string_view v) const {
  std::string t = text::backslashToSlash(v);
  size_t pos = t.rfind('/');
  if (pos == std::string::npos) return realPath(t);
  return realPath(std::string_view(t).substr(0, pos));
}

std::string MulPathMgr::extractFileName(std::string_view p) {
  std::string t = text::backslashToSlash(p);
  std::vector<std::string_view> parts = split(t, '/');
  if (!t.empty() && t[0] == '/') return parts.size() >= 3 ? join(parts, 2) : std::string("/");
  return parts.size() >= 2 ? join(parts, 1) : t;
}

std::string MulPathMgr::peelRealRootPath(std::string_view v) {
  std::string t = text::backslashToSlash(v);
  std::vector<std::string_view> parts = split(t, '/');
  if (parts.size() < 2) return {};
  return join(parts, 2);
}

std::string MulPathMgr::subRealRootPath(std::string_view v) const {
  std::string t = text::backslashToSlash(v);
  t = collapseDoubleSlashesOnce(t);
  std::vector<std::string_view> parts = split(t, '/');
  if (parts.size() < 2) return {};
  return matched(parts[1]);
}

std::string MulPathMgr::matched(std::string_view name) const {
  for (const std::string& e : SubRootPaths)
    if (baseName(e) == name) return e;
  return {};
}

std::string MulPathMgr::Find(std::string_view p) const {
  const std::string c = cleanPath(p);
  for (const std::string& e : SubRootPaths)
    if (c.starts_with(e)) return e;
  return {};
}

bool MulPathMgr::isWithinRoot(std::string_view p, std::string_view root) {
  if (root.empty() || p.find('\0') != std::string_view::npos) return false;
  std::string cleaned;
  std::string_view c = p;
  if (!isCleanPath(p)) {
    cleaned = cleanPath(p);
    c = cleaned;
  }
  if (c == root) return true;
  if (!root.empty() && root.back() == '/') return c.starts_with(root);
  return c.size() > root.size() && c.starts_with(root) && c[root.size()] == '/';
}

MulPathMgr& mulPathMgr() {
  static MulPathMgr instance;
  return instance;
}

}  // namespace tavu
