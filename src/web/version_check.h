#pragma once
// Asks the maker's web site now and then for the newest version number, so that the pages can
// say when a newer one exists. Every failure is silent and leaves the empty text.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tavu {

// 1 when `a` is newer than `b`, 0 when equal, -1 when older. A version is "major.minor";
// one piece is the major with minor 0, any other number of pieces reads as 0.0, and a piece
// that is not a whole number reads as 0.
int compareVer(std::string_view a, std::string_view b);

// The URL asked for the newest version: TAVU_VERSION_URL from the environment when it is set
// (the empty text or "none" then means "never ask"), else http://<build setting
// host>/tavu/api/curver, or empty when the build names no host.
std::string versionEndpoint();

// One GET of the endpoint: the whole body exactly as received (whatever the status), what was
// read when the transfer breaks, or the empty text when the request fails.
boost::asio::awaitable<std::string> getLatestVerFromServer(std::string endpoint);

// 3 seconds after the start, then 8 hours after each fetch has ended, the fetched text
// replaces latestVersion. Makes no request when the endpoint is empty.
void startVersionPoll(const boost::asio::any_io_executor& ex);

}  // namespace tavu
