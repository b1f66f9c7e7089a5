#pragma once
// Dead properties: stored with the resource in one extended attribute of the user namespace,
// or, where the file system refuses it, in a small file of our own beside the resource.
#include "fs/unique_fd.h"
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

// Where the properties of one resource live, by descriptors: the resource itself (O_PATH will
// do; -1 to open `name` in `dir`, following a final link) for the attribute, and the directory
// that holds it with its name there for the side file. The served directory itself is its own
// `dir`, with the name ".".
struct PropsAt {
  int entry = -1;
  int dir = -1;
  std::string name;
};

class DeadPropStore {
 public:
  explicit DeadPropStore(std::string root) : root_(std::move(root)) {}

  // The properties of a resource; nullopt when they cannot be read.
  std::optional<DeadPropMap> load(const ResourcePath& p) const;
  // The same for the entry `name` of the open directory `dirFd` that holds `p`.
  std::optional<DeadPropMap> loadAt(const ResourcePath& p, int dirFd, const char* name) const;
  // The same through descriptors only: no path is looked up again.
  std::optional<DeadPropMap> loadAt(const PropsAt& at) const;
  // Replaces all properties of a resource in one step.
  bool saveAt(const PropsAt& at, const DeadPropMap& props) const;
  // Gives `to` the properties of `from` (none when `from` has none).
  bool copyAt(const PropsAt& from, const PropsAt& to) const;
  // After the entry `fromName` of `fromDir` was renamed to `toName` of `toDir`: moves the side
  // file, if any.
  void movedAt(int fromDir, const std::string& fromName, int toDir,
               const std::string& toName) const;
  // After the entry `name` of `dir` was removed: removes its side file, if any.
  void removedAt(int dir, const std::string& name) const;

  // The same by resource paths below the served directory, for callers that hold nothing open.
  bool save(const ResourcePath& p, const DeadPropMap& props) const;
  bool copy(const ResourcePath& from, const ResourcePath& to) const;
  void moved(const ResourcePath& from, const ResourcePath& to) const;
  void removed(const ResourcePath& p) const;

  // The side file's real path.
  std::string sideFile(const ResourcePath& p) const;
  // Names of side files, which listings leave out.
  static bool isSideFileName(std::string_view name);

  static std::string encode(const DeadPropMap& props);
  static std::optional<DeadPropMap> decode(std::string_view blob);

 private:
  // The directory that holds `p`, opened by its path, and the name of `p` in it.
  struct Opened {
    fs::UniqueFd dir;
    std::string name;
    PropsAt at() const { return PropsAt{-1, dir.get(), name}; }
  };
  Opened openedOf(const ResourcePath& p) const;

  std::string root_;
};

// Gives the open file `toFd` the property attribute of the resource at `from` (a replacement
// keeps the properties of what it replaces); side files go by name and need nothing.
void carryPropsAttr(const PropsAt& from, int toFd);

}  // namespace tavu::webdav
