#pragma once
// The Content-Disposition header that names the file a download is saved as, for answers
// whose address does not end with that name (a share link, an archive of a shared folder).
#include <string>
#include <string_view>

namespace tavu::http {

// `type` ("attachment" or "inline") with the name twice: as a quoted ASCII text (every other
// byte, and the quote, backslash, "%" and ";", as "_") for old clients, and percent-encoded UTF-8
// (RFC 6266 / RFC 8187 filename*) for the rest.
std::string contentDisposition(std::string_view type, std::string_view fileName);

}  // namespace tavu::http
