#pragma once
// The authority a client names in Host and Origin, checked and brought into one form: what
// the server writes back (a redirect) or compares (the origin of a write) is never raw text.
#include <optional>
#include <string>
#include <string_view>

namespace tavu::http {

struct HostPort {
  std::string host;   // lower case; an IPv6 address keeps its brackets
  unsigned port = 0;  // 0: none given
};

// "host[:port]" where host is a registered name (letters, digits, "-", ".", "_", "~"), an IPv4
// address or a bracketed IPv6 address, and port is 1 to 5 digits up to 65535; nullopt for any
// other text (user information, a path, spaces, an empty host).
std::optional<HostPort> parseHostPort(std::string_view text);

// Whether an Origin header names the origin a request reached: the scheme of the connection
// ("https" with TLS) and the host and port of its Host header, a missing port being the
// scheme's default. "null", a malformed origin and a missing or malformed Host never match.
bool sameOrigin(std::string_view origin, std::string_view hostHeader, bool secure);

// Where a plain request on the TLS port is sent: "https://" with the Host header's text and
// the path and query of the request target (an absolute-form target loses its scheme and
// authority; a target without a path, as CONNECT's, gets "/"). nullopt when the Host header
// is missing or not a valid host[:port].
std::optional<std::string> httpsLocation(std::string_view hostHeader, std::string_view target);

}  // namespace tavu::http
