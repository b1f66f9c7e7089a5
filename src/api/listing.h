#pragma once
// Directory reading and the reply text shared by the listing and the search.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_reader.h"

namespace tavu {

// Every entry but "." and ".." and the server's own files, in ascending byte order of the
// names, each with its own lstat information; nullopt when the directory cannot be read (a
// file included). An entry that vanishes while the directory is read is left out.
std::optional<std::vector<fs::DirEntry>> readDirSorted(const std::string& dir);

// The reply up to its first entry.
void appendHead(std::string& out, bool virtualRoot, std::string_view currentMask);

// One entry of the reply. A search result names its virtual `path` as well; the entries of a
// listing all lie in the directory asked for.
void appendEntry(std::string& out, std::string_view name, std::optional<std::string_view> path,
                 bool dir, long long size, time_t modified, std::string_view icon,
                 std::string_view mask, std::string_view guestMask, bool hasSubDir);

}  // namespace tavu
