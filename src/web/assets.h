#pragma once
// The browser interface compiled into the program: page templates, the client, images,
// icons, the API help page and the browser libraries. Every file is kept as the gzip stream
// the build made and is decompressed into a fresh buffer on each access, so any number of
// requests read the store at once without locks.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

// What a loaded file says about itself. Carried with the content; the server reads none of
// it (Last-Modified of the asset route is the program's start time).
struct bindataFileInfo {
  std::string name;  // the full asset name
  int64_t size = 0;  // the decompressed length
  uint32_t mode = 0666;
  time_t modTime = 0;  // a fixed time of the build

  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  uint32_t Mode() const { return mode; }
  time_t ModTime() const { return modTime; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }
};

struct asset {
  std::string bytes;
  bindataFileInfo info;
};

// A loader's result: the file, or the decompression error.
struct AssetLoad {
  std::optional<asset> value;
  std::string error;
};

using AssetLoader = std::function<AssetLoad()>;

// One node of the asset directory tree: a file has a loader, a directory has children.
struct bintree {
  AssetLoader Func;
  std::map<std::string, bintree> Children;
};

struct AssetContent {
  std::string bytes;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

struct AssetNames {
  std::vector<std::string> names;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// The decompressed content of the file `name` ("asset/index.html"; backslashes count as
// "/"; the name must match exactly, letter case included). Errors: "Asset %s not found" and
// "Asset %s can't read by error: %v", with the name as given.
AssetContent Asset(std::string_view name);

// The entry names of one directory of the tree, in no fixed order; "" is the root, whose
// only entry is "asset". A name that is missing or names a file: "Asset %s not found".
AssetNames AssetDir(std::string_view name);

// The stored gzip stream of a file, for clients that take it as it is; nullopt when there is
// no file of exactly that name.
std::optional<std::string_view> AssetGzip(std::string_view name);

// Decompresses one stored stream; errors read "Read %q: %v" with the quoted name.
AssetLoad bindataRead(std::string_view gzip, std::string_view name);

// The root of the directory tree (built once, on first use).
const bintree& assetTree();

// The name of the root's only child ("asset"): the prefix of the file tree that the asset
// route serves.
const std::string& assetPrefix();

// Builds the table and the tree now, so that the first request does not pay for it. A store
// without any file cannot serve the pages: the program stops with "unreachable".
void initAssets();

}  // namespace tavu
