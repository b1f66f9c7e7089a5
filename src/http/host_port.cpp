/*
 * Checks and normalises the authority text of request headers. parseHostPort does the parsing;
 * sameOrigin compares two parsed results, and httpsLocation uses it as a gate before it copies the
 * header into a redirect.
 */
#include "http/host_port.h"

#include "text/text.h"

namespace tavu::http {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

unsigned defaultPort(bool secure) { return secure ? 443 : 80; }

}  // namespace

std::optional<HostPort> parseHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // "[::]" is the shortest address let through, with its bracket at 3. Only the characters are
    // checked, not the address's structure.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : text.substr(1, close - 1))
      if (!isIpv6Char(c)) return std::nullopt;
    out.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    // An IPv6 address without brackets fails here: "::1" leaves an empty name, and "fe80::1"
    // leaves "::1" as its port.
    size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!isNameChar(c)) return std::nullopt;
    out.host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  out.host = text::lowerAscii(out.host);
  if (rest.empty()) return out;
  // A colon and one to five digits, so the sum below stays within 99999 and cannot overflow.
  // "host:" is refused.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  unsigned port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // Port 0 is refused because 0 in HostPort means that none was given.
  if (port == 0 || port > 65535) return std::nullopt;
  out.port = port;
  return out;
}

bool sameOrigin(std::string_view origin, std::string_view hostHeader, bool secure) {
  const std::string_view scheme = secure ? "https" : "http";
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || !text::iequalsAscii(origin.substr(0, sep), scheme))
    return false;
  std::optional<HostPort> from = parseHostPort(origin.substr(sep + 3));
  std::optional<HostPort> to = parseHostPort(hostHeader);
  if (!from || !to) return false;
  unsigned fromPort = from->port ? from->port : defaultPort(secure);
  unsigned toPort = to->port ? to->port : defaultPort(secure);
  return from->host == to->host && fromPort == toPort;
}

std::optional<std::string> httpsLocation(std::string_view hostHeader, std::string_view target) {
  // Needed because the header's own text, not the parsed form, is copied into the result.
  if (!parseHostPort(hostHeader)) return std::nullopt;
  std::string_view pathAndQuery = target;
  if (target.empty() || target.front() != '/') {
    // absolute-form ("http://authority/path?query"), authority-form or "*"
    size_t sep = target.find("://");
    size_t start = sep == std::string_view::npos ? std::string_view::npos
                                                 : target.find_first_of("/?", sep + 3);
    pathAndQuery = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  std::string out = "https://";
  out.append(hostHeader);
  if (pathAndQuery.empty() || pathAndQuery.front() != '/') out.push_back('/');
  out.append(pathAndQuery);
  return out;
}

}  // namespace tavu::http
