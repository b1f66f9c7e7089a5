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
};

// DAV: properties the server keeps itself; clients cannot set or remove them.
bool isLiveProp(const XmlName& n);

// Appends <D:name>value</D:name>; false when the resource has no such property (the length
// or type of a collection).
bool appendLive(std::string& out, std::string_view local, const LiveContext& c);
void appendAllLive(std::string& out, const LiveContext& c);
void appendLiveNames(std::string& out, const LiveContext& c);

// <prefix:local xmlns:...=""/> for any name.
void appendEmptyElement(std::string& out, const XmlName& n);

// "2020-09-13T12:26:40Z"
std::string isoDate(time_t t);

}  // namespace tavu::webdav
