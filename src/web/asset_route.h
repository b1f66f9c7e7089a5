#pragma once
// The route /asset/*filepath: the embedded files as a read-only file tree under "asset",
// answered with the static-file rules (content types, conditional and range requests,
// directory pages and redirects), and with the stored gzip stream itself for clients that
// accept it.
#include <boost/asio/awaitable.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace tavu {

// The full asset name of a request path below /asset ("/js/x.js" is "asset/js/x.js"): the
// path is cleaned as a slash path first, so ".." never leaves the store.
std::string assetNameFor(std::string_view requestPath);

// One entry of the asset file tree, as the route opens it.
struct AssetNode {
  enum Kind { File, Directory, Missing, Failed } kind = Missing;
  std::string content;  // File
  struct Entry {
    std::string name;
    bool isDir = false;
  };
  std::vector<Entry> entries;  // Directory
  std::string error;           // Failed
};

AssetNode openAsset(const std::string& name);

// The time every asset reports as its modification: when the program started.
time_t assetStartTime();

boost::asio::awaitable<void> serveAsset(http::Response& res, http::Request& req,
                                        const http::Params& params);

}  // namespace tavu
