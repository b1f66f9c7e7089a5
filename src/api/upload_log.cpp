/*
 * Builds the line from the request's log prefix and the quoted name, and logs it as information.
 */
#include "api/upload_log.h"

#include <string>

#include "api/session.h"
#include "http/request.h"
#include "log/logger.h"

namespace tavu {

void logUploaded(const http::Request& req, std::string_view name) {
  std::string line = logPrefix(req, req.account);
  line += "uploaded '";
  line += name;
  line += '\'';
  log::info(line);
}

}  // namespace tavu
