#pragma once
// Directory reading and the reply text shared by the listing and the search.
#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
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

// Whether the entry `e` of the open directory `d` is a directory itself; a symbolic link is
// not, whatever it points to.
bool isDirectoryEntry(DIR* d, const dirent& e);

// The reply up to its first entry.
void appendHead(std::string& out, bool virtualRoot, std::string_view currentMask);

// One entry of the reply. A search result names its virtual `path` as well; the entries of a
// listing all lie in the directory asked for.
void appendEntry(std::string& out, std::string_view name, std::optional<std::string_view> path,
                 bool dir, long long size, time_t modified, std::string_view icon,
                 std::string_view mask, std::string_view guestMask, bool hasSubDir);

}  // namespace tavu
