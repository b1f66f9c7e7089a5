/*
 * Writes the live properties of a resource, those computed from its stat data, name, locks and
 * file system rather than stored, as XML appended to the caller's string. One table of names
 * decides what counts as live; appendLive turns one name into its element, and appendAllLive and
 * appendLiveNames run through the table for allprop and propname. PROPFIND fills a LiveContext for
 * each resource and passes it in, while PROPPATCH uses only the name test, to refuse changes. The
 * elements use the prefix D, which the surrounding document has to declare.
 */
#include "webdav/live_props.h"

#include "fs/unique_fd.h"
#include "http/response.h"
#include "http/static_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

namespace tavu::webdav {

namespace {

// The order here is the order in the answers. A name added here also needs a branch in appendLive,
// or PROPFIND reports it as not found; it also becomes one that PROPPATCH refuses.
constexpr std::string_view kLive[] = {
    "resourcetype",          "displayname",      "getcontentlength",
    "getcontenttype",        "getlastmodified",  "getetag",
    "creationdate",          "supportedlock",    "lockdiscovery",
    "quota-available-bytes", "quota-used-bytes",
};

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry>";

// The last segment of the path: "docs/a.txt" gives "a.txt". The served root has an empty path and
// takes the last segment of its directory on disk.
std::string_view nameOf(const LiveContext& c) {
  std::string_view p = c.path.empty() ? std::string_view(c.root) : std::string_view(c.path);
  auto at = p.rfind('/');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

// Within this namespace a plain `open` or `close` means these helpers, so the system call has to
// be written `::open`.
void open(std::string& out, std::string_view local) {
  out += "<D:";
  out += local;
  out += '>';
}
void close(std::string& out, std::string_view local) {
  out += "</D:";
  out += local;
  out += '>';
}

// Takes the cheapest handle at hand: the resource already open, then its name in the open parent
// directory, and only then the whole path. O_PATH needs no read permission on the file itself, and
// O_NOFOLLOW makes a link stand for itself, not its target.
std::optional<FsSpace> spaceFor(const LiveContext& c) {
  if (c.spaceFd >= 0) return spaceOf(c.spaceFd);
  fs::UniqueFd held;
  if (c.spaceDir >= 0 && c.spaceName)
    held.reset(::openat(c.spaceDir, c.spaceName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  else
    held.reset(::open(realOf(c.root, c.path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return spaceOf(held.get());
}

bool isQuota(std::string_view local) {
  return local == "quota-available-bytes" || local == "quota-used-bytes";
}

}  // namespace

// The namespace counts as well: a "displayname" outside DAV: is a dead property. Names compare
// case-sensitively.
bool isLiveProp(const XmlName& n) {
  if (n.ns != kDavNs) return false;
  for (auto l : kLive)
    if (n.local == l) return true;
  return false;
}

// Leaving the quota names out means allprop never queries the file system for space; a client gets
// them by asking for them by name or through DAV:include.
bool isInAllProp(std::string_view local) { return !isQuota(local); }

namespace {

using http::appendHttpDate;

// "2020-09-13T12:26:40Z", as isoDate writes it.
void appendIsoDate(std::string& out, time_t t) {
  http::CivilTime c;
  // A time that civilTimeOf does not take goes the slower way through strftime.
  if (!http::civilTimeOf(t, c)) {
    out += isoDate(t);
    return;
  }
  // Exactly the 20 characters of the text with no terminating zero, hence the append with a
  // length. The year goes in as two halves, 2020 as 20 and 20.
  char b[20];
  http::writeTwoDigits(b, c.year / 100);
  http::writeTwoDigits(b + 2, c.year % 100);
  b[4] = '-';
  http::writeTwoDigits(b + 5, c.month);
  b[7] = '-';
  http::writeTwoDigits(b + 8, c.day);
  b[10] = 'T';
  http::writeTwoDigits(b + 11, c.hour);
  b[13] = ':';
  http::writeTwoDigits(b + 14, c.minute);
  b[16] = ':';
  http::writeTwoDigits(b + 17, c.second);
  b[19] = 'Z';
  out.append(b, sizeof b);
}

void appendHex(std::string& out, unsigned long long v) {
  // Sixteen digits hold any 64-bit value. to_chars writes lower case without leading zeros, so 255
  // becomes "ff".
  char b[16];
  const auto r = std::to_chars(b, b + sizeof b, v, 16);
  out.append(b, r.ptr);
}

// The content type of a name, remembered per thread for the last extension seen: the
// entries of one folder mostly share theirs.
void appendContentType(std::string& out, std::string_view name) {
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole name.
  const std::string_view base = name.substr(name.find_last_of('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    appendXmlEscaped(out, "application/octet-stream");
    return;
  }
  const std::string_view ext = base.substr(dot);
  thread_local std::string lastExt;
  thread_local std::string lastType;
  // An empty `lastType` marks a thread's first call; the fallback below keeps it filled
  // afterwards, so unknown extensions are remembered too. `lastExt` is a copy because `ext` only
  // views the caller's name.
  if (lastType.empty() || ext != lastExt) {
    lastType = http::contentTypeByExtension(base);
    if (lastType.empty()) lastType = "application/octet-stream";
    lastExt = ext;
  }
  appendXmlEscaped(out, lastType);
}

}  // namespace

std::string isoDate(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

// Appends one whole element and returns true, or returns false with `out` untouched; each false
// return comes before anything is written. PROPFIND relies on this to list the name under 404
// instead.
bool appendLive(std::string& out, std::string_view local, const LiveContext& c) {
  const EntryInfo& e = c.info;
  if (local == "resourcetype") {
    out += e.dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  } else if (local == "displayname") {
    open(out, local);
    appendXmlEscaped(out, nameOf(c));
    close(out, local);
  } else if (local == "getcontentlength") {
    if (e.dir) return false;
    open(out, local);
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, e.size).ptr);
    close(out, local);
  } else if (local == "getcontenttype") {
    if (e.dir) return false;
    open(out, local);
    appendContentType(out, nameOf(c));
    close(out, local);
  } else if (local == "getlastmodified") {
    open(out, local);
    appendHttpDate(out, e.mtime.tv_sec);
    close(out, local);
  } else if (local == "getetag") {
    // etagOf's text, its quotes escaped: "inode-size-nanoseconds" in hexadecimal.
    open(out, local);
    // GET sends etagOf's value as its ETag header, so the two have to change together. The last
    // part is one number: 1 second and 5 nanoseconds make 1000000005, written 3b9aca05.
    out += "&quot;";
    appendHex(out, static_cast<unsigned long long>(e.ino));
    out += '-';
    appendHex(out, static_cast<unsigned long long>(e.size));
    out += '-';
    appendHex(out, static_cast<unsigned long long>(e.mtime.tv_sec) * 1000000000ull +
                       static_cast<unsigned long long>(e.mtime.tv_nsec));
    out += "&quot;";
    close(out, local);
  } else if (local == "creationdate") {
    open(out, local);
    appendIsoDate(out, e.created);
    close(out, local);
  } else if (local == "supportedlock") {
    open(out, local);
    out += kSupportedLock;
    close(out, local);
  } else if (isQuota(local)) {
    const std::optional<FsSpace> s = spaceFor(c);
    if (!s) return false;
    open(out, local);
    const uint64_t v = local == "quota-used-bytes" ? s->used : s->available;
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    close(out, local);
  } else if (local == "lockdiscovery") {
    if (c.locks.empty()) {
      out += "<D:lockdiscovery/>";
    } else {
      open(out, local);
      // `activeLock` is called only when there are locks, once for each.
      for (auto& l : c.locks) out += c.activeLock(l);
      close(out, local);
    }
  } else {
    return false;
  }
  return true;
}

void appendAllLive(std::string& out, const LiveContext& c) {
  // The result is ignored on purpose: a directory has no content length or type, and allprop
  // leaves these out without reporting them missing.
  for (auto l : kLive)
    if (isInAllProp(l)) appendLive(out, l, c);
}

void appendLiveNames(std::string& out, const LiveContext& c) {
  for (auto l : kLive) {
    // The two names appendLive refuses for a directory. The quota names are listed here, although
    // allprop omits them.
    if (c.info.dir && (l == "getcontentlength" || l == "getcontenttype")) continue;
    out += "<D:";
    out += l;
    out += "/>";
  }
}

// Used for names without a value: those missing, and those listed by propname or PROPPATCH. A
// foreign namespace is declared on the element itself, so elements from different namespaces can
// all use the prefix e side by side. The empty xmlns keeps a name without a namespace out of any
// default one around it.
void appendEmptyElement(std::string& out, const XmlName& n) {
  if (n.ns == kDavNs) {
    out += "<D:" + n.local + "/>";
  } else if (n.ns.empty()) {
    out += "<" + n.local + " xmlns=\"\"/>";
  } else {
    out += "<e:" + n.local + " xmlns:e=\"";
    appendXmlEscaped(out, n.ns);
    out += "\"/>";
  }
}

}  // namespace tavu::webdav
