/*
 * Cleans paths purely as text, without asking the file system, so links play no part here. A
 * request path loses the prefix and then has its elements resolved; a Destination header is
 * reduced to a decoded path and sent through the same steps, so both obey the same rules. The
 * remaining functions split, join and compare such cleaned paths or turn them into hrefs and real
 * paths, and they rely on the clean form without checking it.
 */
#include "webdav/dav_path.h"

#include "http/url.h"
#include "text/text.h"

#include <vector>

namespace tavu::webdav {

namespace {

using text::iequalsAscii;

// Cleans the part after the prefix ("" or beginning with "/").
PathResult cleanRest(std::string_view rest) {
  PathResult r;
  if (rest.find('\0') != std::string_view::npos) {
    r.error = PathError::Traversal;
    return r;
  }
  r.trailingSlash = rest.ends_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // `<=` also visits the element after a last slash. For "/a/./b//../c/" a and b are pushed, ".."
  // takes b away and c follows, so the path is "a/c"; "/a/../.." finds no element left at the
  // second ".." and is refused.
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    if (e == "..") {
      if (parts.empty()) {
        r.error = PathError::Traversal;
        return r;
      }
      parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  for (auto& e : parts) {
    if (!r.path.empty()) r.path += '/';
    r.path += e;
  }
  return r;
}

}  // namespace

PathResult resolveRequestPath(std::string_view decodedPath) {
  if (!decodedPath.starts_with(kPrefix)) return {"", PathError::NotUnderPrefix};
  std::string_view rest = decodedPath.substr(kPrefix.size());
  // The prefix must end at an element border: "/webdav" and "/webdav/x" pass, "/webdavx" does not.
  if (!rest.empty() && rest.front() != '/') return {"", PathError::NotUnderPrefix};
  return cleanRest(rest);
}

DestinationResult resolveDestination(std::string_view header, std::string_view host) {
  // The result starts out as Missing, so the plain early returns below report that error.
  DestinationResult r;
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
    header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
    header.remove_suffix(1);
  if (header.empty()) return r;
  std::string_view path = header;
  if (!header.starts_with("/")) {
    auto scheme = header.find("://");
    if (scheme == std::string_view::npos) return r;
    std::string_view s = header.substr(0, scheme);
    if (!iequalsAscii(s, "http") && !iequalsAscii(s, "https")) return r;
    std::string_view afterScheme = header.substr(scheme + 3);
    auto slash = afterScheme.find('/');
    std::string_view authority =
        slash == std::string_view::npos ? afterScheme : afterScheme.substr(0, slash);
    // The comparison is textual and includes the port, so "h" and "h:80" count as different
    // servers.
    if (authority.find('@') != std::string_view::npos || !iequalsAscii(authority, host)) {
      r.error = DestinationError::OtherServer;
      return r;
    }
    path = slash == std::string_view::npos ? std::string_view("/") : afterScheme.substr(slash);
  }
  // Cut before decoding, so that an encoded "%3F" stays part of the name instead of starting a
  // query.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  auto decoded = http::decodePath(path);
  if (!decoded) return r;
  PathResult p = resolveRequestPath(*decoded);
  if (p.error == PathError::NotUnderPrefix) {
    r.error = DestinationError::OutsidePrefix;
    return r;
  }
  if (p.error == PathError::Traversal) {
    r.error = DestinationError::Traversal;
    return r;
  }
  r.path = std::move(p.path);
  r.error = DestinationError::None;
  return r;
}

std::string topPathOf(const ResourcePath& p) {
  if (p.empty()) return "/";
  return p.substr(0, p.find('/'));
}

ResourcePath parentOf(const ResourcePath& p) {
  auto at = p.rfind('/');
  return at == std::string::npos ? ResourcePath() : p.substr(0, at);
}

ResourcePath childOf(const ResourcePath& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out = parent;
  out += '/';
  out += name;
  return out;
}

// The test for the slash keeps "ab" from counting as beneath "a".
bool isWithin(const ResourcePath& p, const ResourcePath& base) {
  if (base.empty()) return true;
  return p == base || (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/');
}

void appendHref(std::string& out, const ResourcePath& p, bool collection) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += kPrefix;
  out += '/';
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // The served directory already ends in the slash added above: "/webdav/", not "/webdav//".
  if (collection && !p.empty()) out += '/';
}

std::string hrefOf(const ResourcePath& p, bool collection) {
  std::string out;
  appendHref(out, p, collection);
  return out;
}

std::string realOf(const std::string& root, const ResourcePath& p) {
  if (p.empty()) return root;
  std::string out = root;
  if (!out.ends_with('/')) out += '/';
  out += p;
  return out;
}

}  // namespace tavu::webdav
