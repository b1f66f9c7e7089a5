#pragma once
// A directory without an index.html is answered with a plain page that links its entries.
#include <boost/asio/awaitable.hpp>

#include <compare>
#include <ctime>
#include <string>
#include <vector>

#include "http/static_file.h"

namespace tavu::http {

struct DirectoryEntry {
  std::string name;
  bool isDir = false;
  auto operator<=>(const DirectoryEntry&) const = default;
};

// The page: entries sorted by name, directories with a final "/", names only ever as text,
// and links that stay relative whatever the name holds.
std::string directoryPageBody(std::vector<DirectoryEntry> entries);

// Answers with the page of `entries` (also for directories that exist only in memory);
// If-Modified-Since is honoured against `mtime` (0 when unknown).
asio::awaitable<void> sendDirectoryPage(Response& res, const Request& req,
                                        std::vector<DirectoryEntry> entries, time_t mtime,
                                        ServeOptions options = {});

// Reads the directory `dir` (or the one options.entryFd holds) and answers with its page.
// Entries are typed without following symbolic links.
asio::awaitable<void> sendDirectory(Response& res, const Request& req, const std::string& dir,
                                    ServeOptions options = {});

}  // namespace tavu::http
