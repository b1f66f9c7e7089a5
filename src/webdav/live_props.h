#pragma once
// The live properties the server computes from the file system and the lock system.
#include "webdav/dav_path.h"
#include "webdav/fs_ops.h"
#include "webdav/lock_system.h"
#include "webdav/xml.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::webdav {

struct LiveContext {
  const ResourcePath& path;
  const EntryInfo& info;
  const std::string& root;
  std::vector<LockInfo> locks;  // those that reach the resource
  std::function<std::string(const LockInfo&)> activeLock;
  // Where the figures of the file system come from, read only when asked for: a descriptor on
  // the resource, else its entry `spaceName` in the open folder `spaceDir` (a link there is
  // measured where it lies, not where it leads), else its path below `root`.
  int spaceFd = -1;
  int spaceDir = -1;
  const char* spaceName = nullptr;
};

// DAV: properties the server keeps itself; clients cannot set or remove them.
bool isLiveProp(const XmlName& n);
// Whether allprop gives the live property `local`: the file system's figures cost a call per
// resource and are only given when named.
bool isInAllProp(std::string_view local);

// Appends <D:name>value</D:name>; false when the resource has no such property (the length
// or type of a collection, the figures of a file system that tells none).
bool appendLive(std::string& out, std::string_view local, const LiveContext& c);
void appendAllLive(std::string& out, const LiveContext& c);
void appendLiveNames(std::string& out, const LiveContext& c);

// <prefix:local xmlns:...=""/> for any name.
void appendEmptyElement(std::string& out, const XmlName& n);

// "2020-09-13T12:26:40Z"
std::string isoDate(time_t t);

}  // namespace tavu::webdav
