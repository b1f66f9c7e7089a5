#pragma once
// Directory reading shared by the listing and the search.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

struct DirEntryInfo {
  std::string name;  // the bytes the file system holds, valid UTF-8 or not
  struct stat info;  // of the entry itself: a symbolic link is reported as a link
};

// Every entry but "." and ".." in ascending byte order of the names; nullopt when the
// directory cannot be read (a file included). An entry that vanishes while the directory is
// read is left out.
std::optional<std::vector<DirEntryInfo>> readDirSorted(const std::string& dir);

// `dir` + "/" + `name`, without doubling the separator of the file-system root.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tavu
