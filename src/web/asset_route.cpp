/*
 * Answers requests for embedded assets. serveAsset turns the route's path into a store name with
 * assetNameFor, looks it up with openAsset and, by the kind of node, sends a redirect, an error, a
 * file or a directory page. Each URL form has one canonical spelling: directories end in a slash,
 * files do not, and index.html is reached through its directory.
 */
#include "web/asset_route.h"

#include "http/directory_page.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static_file.h"
#include "http/url.h"
#include "web/assets.h"
#include "web/page_headers.h"

namespace tavu {

namespace asio = boost::asio;

namespace {

// Taken when the program is loaded: every asset was "modified" then.
const time_t kStartTime = std::time(nullptr);

// The assets are the program's own documents: its pages run their scripts.
constexpr http::ServeOptions kOwnDocuments{.sandboxActive = false};

// The path is escaped here, so callers pass it unescaped; the query is appended raw, as it
// arrived.
asio::awaitable<void> redirect(http::Response& res, const http::Request& req, std::string path) {
  std::string location = http::escapePath(path);
  if (!req.rawQuery().empty()) {
    location += '?';
    location += req.rawQuery();
  }
  res.setStatus(301);
  res.setHeader("Location", location);
  co_await res.send({});
}

// One file of the store. Its stored gzip stream goes as it is to clients that take gzip,
// except for range requests, which count in the bytes of the file itself.
asio::awaitable<void> sendAssetFile(http::Response& res, http::Request& req,
                                    const std::string& name, const std::string& content) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
  http::MemoryFile file{base, content, assetStartTime(), {}};
  if (req.header("Range").empty())
    if (auto gz = AssetGzip(name)) file.gzipped = *gz;
  // Caches keep the two encodings apart, whichever this answer carries.
  res.setHeader("Vary", "Accept-Encoding");
  co_await http::serveMemory(res, req, file, kOwnDocuments);
}

}  // namespace

time_t assetStartTime() { return kStartTime; }

std::string assetNameFor(std::string_view requestPath) {
  std::string cleaned = http::cleanRequestPath("/" + std::string(requestPath));
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // The root gives the bare prefix without a slash, because openAsset and serveAsset add their own
  // "/" before a child's name.
  if (cleaned == "/") return assetPrefix();
  return assetPrefix() + cleaned;
}

// Tries the name as a file first, then as a directory.
AssetNode openAsset(const std::string& name) {
  AssetNode node;
  AssetContent file = Asset(name);
  if (file.ok()) {
    node.kind = AssetNode::File;
    node.content = std::move(file.bytes);
    return node;
  }
  AssetNames dir = AssetDir(name);
  if (dir.ok()) {
    node.kind = AssetNode::Directory;
    for (std::string& child : dir.names) {
      // Must be worked out before the next line moves the child's name away.
      bool isDir = AssetDir(name + "/" + child).ok();
      node.entries.push_back({std::move(child), isDir});
    }
    return node;
  }
  // Missing is the node's default kind, so it returns unchanged; this test depends on the wording
  // of AssetDir's error.
  if (dir.error.find("not found") != std::string::npos) return node;
  node.kind = AssetNode::Failed;
  node.error = dir.error;
  return node;
}

asio::awaitable<void> serveAsset(http::Response& res, http::Request& req,
                                 const http::Params& params) {
  std::string rest = "/";
  for (const auto& [key, value] : params)
    if (key == "filepath") rest = value;
  const std::string& path = req.path();
  setOwnPageHeaders(res);

  // "/asset/index.html" has 17 characters and loses 10, leaving "/asset/"; the directory branch
  // then serves the index without redirecting again.
  if (path.ends_with("/index.html")) {
    co_await redirect(res, req,
                      path.substr(0, path.size() - std::string_view("index.html").size()));
    co_return;
  }
  std::string name = assetNameFor(rest);
  AssetNode node = openAsset(name);
  if (node.kind == AssetNode::Missing) {
    co_await http::sendPlainText(res, 404, "404 page not found");
    co_return;
  }
  if (node.kind == AssetNode::Failed) {
    co_await http::sendPlainText(res, 500, "500 Internal Server Error");
    co_return;
  }
  const bool slashEnd = path.ends_with('/');
  if (node.kind == AssetNode::Directory) {
    // Relative links in the page resolve below the directory only when its URL ends in a slash.
    if (!slashEnd) {
      co_await redirect(res, req, path + "/");
      co_return;
    }
    std::string index = name + "/index.html";
    AssetContent indexFile = Asset(index);
    if (indexFile.ok()) {
      co_await sendAssetFile(res, req, index, indexFile.bytes);
      co_return;
    }
    std::vector<http::DirectoryEntry> entries;
    for (AssetNode::Entry& e : node.entries) entries.push_back({std::move(e.name), e.isDir});
    co_await http::sendDirectoryPage(res, req, std::move(entries), assetStartTime(), kOwnDocuments);
    co_return;
  }
  // All trailing slashes go at once, so "/asset/js/x.js//" needs a single redirect.
  if (slashEnd) {
    std::string_view bare = path;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    co_await redirect(res, req, std::string(bare));
    co_return;
  }
  co_await sendAssetFile(res, req, name, node.content);
}

}  // namespace tavu
