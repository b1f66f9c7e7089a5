/*
 * Builds the start-up text for standard output and the guest warning for standard error. The IPv4
 * addresses of the interfaces become site URLs, which join the folders, rules and other settings
 * in labelled rows. Values that need more than one row continue under an indent chosen for their
 * label. The banner reads the global settings, path manager and authority, so these must be filled
 * in before it is built.
 */
#include "config/banner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "config/settings.h"
#include "paths/mul_path_mgr.h"

namespace tavu {

namespace {

// The total width the continuation rows are laid out for.
constexpr int kLineWidth = 79;

// A negative indent counts as zero, since the cast would turn it into an enormous length. The tab
// then moves to the next stop: 20 spaces lead to column 24, where the text after a 20-character
// label and its tab also starts.
std::string rowBreak(int indent) {
  return "\n" + std::string(static_cast<size_t>(indent > 0 ? indent : 0), ' ') + "\t";
}

bool isServedIPv4(uint32_t a) {
  if ((a >> 24) == 127) return false;                   // loopback
  if (a == 0 || a == 0xffffffffu) return false;         // unspecified, broadcast
  if ((a >> 16) == ((169u << 8) | 254u)) return false;  // link-local
  if ((a >> 28) == 0xe) return false;                   // multicast
  return true;
}

}  // namespace

std::string splitArray2Rows(int indent, const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += rowBreak(indent);
    out += items[i];
  }
  return out;
}

// Cuts at fixed byte counts, not at separators. Indent 18 and tab width 8 leave 79 - 26 = 53, so a
// text of 120 bytes gives rows of 53, 53 and 14.
std::string splitString2Rows(int indent, int tabWidth, const std::string& text) {
  int width = kLineWidth - (indent + tabWidth);
  // A layout without room for a row cannot be cut; the text then stays whole.
  if (width <= 0) return text;
  size_t w = static_cast<size_t>(width);
  std::string out;
  for (size_t pos = 0; pos < text.size(); pos += w) {
    if (pos > 0) out += rowBreak(indent);
    out += text.substr(pos, w);
  }
  return out;
}

std::vector<std::string> getLocalIPs() {
  std::vector<std::string> ips;
  struct ifaddrs* list = nullptr;
  // On failure the list is empty, and the banner's address rows stay blank.
  if (::getifaddrs(&list) != 0) return ips;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    if (!isServedIPv4(ntohl(in->sin_addr.s_addr))) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  return ips;
}

std::vector<std::string> makeSites(unsigned port, bool webdav, bool tls,
                                   const std::vector<std::string>& addresses) {
  std::vector<std::string> sites;
  const char* scheme = tls ? "https" : "http";
  // The port is left out only for plain http on 80; https on 443 still shows ":443", which is a
  // valid address.
  std::string suffix = (!tls && port == 80) ? "" : ":" + std::to_string(port);
  for (const auto& address : addresses) {
    std::string site = std::string(scheme) + "://" + address + suffix;
    if (webdav) site += "/webdav";
    sites.push_back(std::move(site));
  }
  return sites;
}

std::vector<std::string> makeSites(unsigned port, bool webdav) {
  return makeSites(port, webdav, settings().tlsOn(), getLocalIPs());
}

std::string bannerText(const std::vector<std::string>& addresses) {
  const Settings& s = settings();
  const std::string stars = "*****************************************\n";
  std::string out;
  out += "\n";
  out += stars;
  out += "       MOLA HTTP FILE SERVER " + std::string(appVersion) + " \n";
  out += "       website: " + std::string(websiteUrl) + " \n";
  out += "       author: " + std::string(authorAddress) + " \n";
  out += stars;
  out += "\n";
  out += "- Listening port: \t" + std::to_string(s.listenPort) + "\n";
  out += "- Shared directory: \t" + splitArray2Rows(20, mulPathMgr().SubRootPaths) + "\n";
  out += "- Allowed addresses: \t" + formatAllowAddresses(22) + "\n";
  out += "- Access rules: \t" + authority().formatRules(16) + "\n";
  // The row is left out when no log directory is set.
  if (!s.logDir.empty()) {
    out += "- Log directory: \t" + splitString2Rows(18, 8, s.logDir) + "\n";
  }
  out += "- Your websites:  \t" +
         splitArray2Rows(18, makeSites(s.listenPort, false, s.tlsOn(), addresses)) + "\n";
  out += "- Webdav addresses:  \t" +
         splitArray2Rows(21, makeSites(s.listenPort, true, s.tlsOn(), addresses)) + "\n";
  out += "\n\n";
  return out;
}

std::string bannerText() { return bannerText(getLocalIPs()); }

std::string guestWarningText(const Authority& rules) {
  auto guest = rules.rules.find("");
  if (guest == rules.rules.end()) return {};
  std::string places;
  for (const auto& [pattern, mask] : guest->second) {
    // Either permission is enough for a mention; a rule that grants neither is passed over, and
    // with no mentions the result is empty.
    if (!hasWritePermission(mask) && !hasDeletePermission(mask)) continue;
    if (!places.empty()) places += ", ";
    // The pattern "/" is shown as it is, while others gain a leading slash: docs becomes "/docs".
    places += (pattern == "/" ? std::string("\"/\"") : "\"/" + pattern + "\"") + ": " + mask;
  }
  if (places.empty()) return {};
  return "warning: the guest (anyone, without logging in) may change files: " + places +
         "; a rule such as \"::r\" (--rule or the rule key) lets the guest only read\n";
}

void printGuestWarning() {
  std::string text = guestWarningText(authority());
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void printBanner() {
  std::string text = bannerText();
  // Written by length rather than as a format, so a percent sign in a path stays literal.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe or file is buffered in blocks, so without the flush the banner could stay
  // unseen while the process runs.
  std::fflush(stdout);
}

}  // namespace tavu
