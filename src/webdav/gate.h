#pragma once
// The gate in front of the WebDAV handler: Basic authentication against the accounts, the
// account's mask for the method on the top path, and the top-level entries the account may
// not see left out of PROPFIND answers.
#include <boost/asio/awaitable.hpp>

#include "http/router.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavu::webdav {

// Every request whose path is "/webdav" or below, after the address check.
boost::asio::awaitable<void> webdavHandler(http::Response& res, http::Request& req,
                                           const http::Params& params);

// The Basic challenge that every answer under the prefix, OPTIONS aside, carries while named
// accounts exist; nothing without them.
void addChallenge(http::Response& res);

// Whether a request path is the prefix or below it.
bool underPrefix(std::string_view path);

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The credentials of an Authorization header of the Basic scheme; nullopt otherwise.
std::optional<BasicCredentials> parseBasicAuth(std::string_view header);

// Whether the method may go on with the masks of the request's top path and, for MOVE and
// COPY, of the Destination's top path (empty when there is no usable Destination).
bool methodAllowed(std::string_view method, const std::string& mask,
                   const std::optional<std::string>& destMask, bool destElsewhere);

}  // namespace tavu::webdav
