#pragma once
// Share links: the API that makes, lists and ends them (/tavu/shares), and what a link's
// visitor gets (/s/<token>/...): the file, or a read-only page of the folder with its
// downloads and its archive, after the link's password page where it has one.
#include <boost/asio/awaitable.hpp>

#include "http/router.h"

namespace tavu::http {
class Request;
class Response;
}  // namespace tavu::http

namespace tavu {

// POST /tavu/shares: path, expires (seconds), password.
boost::asio::awaitable<void> createShare(http::Response& res, http::Request& req,
                                         const http::Params& params);
// GET /tavu/shares: the account's own links.
boost::asio::awaitable<void> listShares(http::Response& res, http::Request& req,
                                        const http::Params& params);
// DELETE /tavu/shares: token.
boost::asio::awaitable<void> revokeShare(http::Response& res, http::Request& req,
                                         const http::Params& params);

// GET and HEAD below /s: what the gate judged (req.judged, req.judgedShare).
boost::asio::awaitable<void> serveShare(http::Response& res, http::Request& req,
                                        const http::Params& params);
// POST below /s: the password form.
boost::asio::awaitable<void> unlockShare(http::Response& res, http::Request& req,
                                         const http::Params& params);
// The page that asks for a link's password ("wrong" after a wrong one).
boost::asio::awaitable<void> sendSharePasswordPage(http::Response& res, bool wrong);

}  // namespace tavu
