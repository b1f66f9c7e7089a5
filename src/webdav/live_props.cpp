#include "webdav/live_props.h"

#include "http/response.h"
#include "http/static_file.h"

#include <ctime>

namespace tavu::webdav {

namespace {

constexpr std::string_view kLive[] = {
    "resourcetype", "displayname",  "getcontentlength", "getcontenttype", "getlastmodified",
    "getetag",      "creationdate", "supportedlock",    "lockdiscovery",
};

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry>";

std::string_view nameOf(const LiveContext& c) {
  std::string_view p = c.path.empty() ? std::string_view(c.root) : std::string_view(c.path);
  auto at = p.rfind('/');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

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

}  // namespace

bool isLiveProp(const XmlName& n) {
  if (n.ns != kDavNs) return false;
  for (auto l : kLive)
    if (n.local == l) return true;
  return false;
}

std::string isoDate(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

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
    out += std::to_string(e.size);
    close(out, local);
  } else if (local == "getcontenttype") {
    if (e.dir) return false;
    std::string type = http::contentTypeByExtension(nameOf(c));
    open(out, local);
    appendXmlEscaped(out, type.empty() ? "application/octet-stream" : type);
    close(out, local);
  } else if (local == "getlastmodified") {
    open(out, local);
    out += http::httpDate(e.mtime.tv_sec);
    close(out, local);
  } else if (local == "getetag") {
    open(out, local);
    appendXmlEscaped(out, etagOf(e));
    close(out, local);
  } else if (local == "creationdate") {
    open(out, local);
    out += isoDate(e.created);
    close(out, local);
  } else if (local == "supportedlock") {
    open(out, local);
    out += kSupportedLock;
    close(out, local);
  } else if (local == "lockdiscovery") {
    if (c.locks.empty()) {
      out += "<D:lockdiscovery/>";
    } else {
      open(out, local);
      for (auto& l : c.locks) out += c.activeLock(l);
      close(out, local);
    }
  } else {
    return false;
  }
  return true;
}

void appendAllLive(std::string& out, const LiveContext& c) {
  for (auto l : kLive) appendLive(out, l, c);
}

void appendLiveNames(std::string& out, const LiveContext& c) {
  for (auto l : kLive) {
    if (c.info.dir && (l == "getcontentlength" || l == "getcontenttype")) continue;
    out += "<D:";
    out += l;
    out += "/>";
  }
}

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
