#include "web/page_headers.h"

#include "http/response.h"

namespace tavu {

void setOwnPageHeaders(http::Response& res) {
  // Older browsers know only the first, newer ones prefer the second.
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
  res.setHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace tavu
