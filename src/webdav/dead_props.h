#pragma once
// Dead properties: stored with the resource in one extended attribute of the user namespace,
// or, where the file system refuses it, in a small file of our own beside the resource.
#include "webdav/dav_path.h"
#include "webdav/xml.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::webdav {

struct DeadProp {
  XmlName name;
  std::string xml;  // the whole property element, self-contained (serializeXml)
};

// By XmlName::key().
using DeadPropMap = std::map<std::string, DeadProp>;

// The name of the attribute that holds them.
inline constexpr const char* kPropsAttr = "user.tavu.davprops";

class DeadPropStore {
 public:
  explicit DeadPropStore(std::string root) : root_(std::move(root)) {}

  // The properties of a resource; nullopt when they cannot be read.
  std::optional<DeadPropMap> load(const ResourcePath& p) const;
  // The same for the entry `name` of the open directory `dirFd` that holds `p`.
  std::optional<DeadPropMap> loadAt(const ResourcePath& p, int dirFd, const char* name) const;
  // Replaces all properties of a resource in one step.
  bool save(const ResourcePath& p, const DeadPropMap& props) const;
  // Gives `to` the properties of `from` (none when `from` has none).
  bool copy(const ResourcePath& from, const ResourcePath& to) const;
  // After `from` was renamed to `to`: moves the side file, if any.
  void moved(const ResourcePath& from, const ResourcePath& to) const;
  // After a resource was removed: removes its side file, if any.
  void removed(const ResourcePath& p) const;

  // The side file's real path.
  std::string sideFile(const ResourcePath& p) const;
  // Names of side files, which listings leave out.
  static bool isSideFileName(std::string_view name);

  static std::string encode(const DeadPropMap& props);
  static std::optional<DeadPropMap> decode(std::string_view blob);

 private:
  std::string root_;
};

// Gives the file `toReal` the property attribute of `fromReal` (a replacement keeps the
// properties of what it replaces); side files go by name and need nothing.
void carryPropsAttr(const std::string& fromReal, const std::string& toReal);

}  // namespace tavu::webdav
