#include "fs/dir_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "fs/own_names.h"

namespace tavu::fs {

namespace {

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

}  // namespace

DirReader::DirReader(const std::string& path, int extraFlags)
    : DirReader(UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags))) {}

DirReader::DirReader(UniqueFd fd) {
  if (!fd.valid()) {
    error_ = errno;
    return;
  }
  dir_ = ::fdopendir(fd.get());
  if (dir_) {
    fd.release();  // the stream owns it now
  } else {
    error_ = errno;
  }
}

DirReader::~DirReader() { close(); }

void DirReader::close() {
  if (dir_) ::closedir(std::exchange(dir_, nullptr));
}

int DirReader::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

std::optional<DirEntry> DirReader::next(bool withStat) {
  if (!dir_) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (!e) {
      error_ = errno;
      return std::nullopt;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    if (withStat) {
      if (::fstatat(::dirfd(dir_), e->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.type = typeOfMode(entry.info.st_mode);
    } else if (e->d_type != DT_UNKNOWN) {
      entry.type = e->d_type == DT_DIR   ? EntryType::Directory
                   : e->d_type == DT_REG ? EntryType::Regular
                   : e->d_type == DT_LNK ? EntryType::Link
                                         : EntryType::Other;
    } else {
      // Some file systems leave the type to a stat of its own.
      struct stat st {};
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.type = typeOfMode(st.st_mode);
    }
    return entry;
  }
}

std::optional<std::vector<DirEntry>> DirReader::readAll(const ReadOptions& options) {
  if (!dir_) return std::nullopt;
  std::vector<DirEntry> entries;
  while (std::optional<DirEntry> e = next(options.withStat)) {
    if (options.skipOwnNames && isOwnName(e->name)) continue;
    entries.push_back(std::move(*e));
  }
  if (error_ != 0) return std::nullopt;
  if (!options.sorted) return entries;
  // Sorting indices moves four bytes per swap instead of a whole entry with its stat record.
  // std::string compares through char_traits<char>, that is as unsigned bytes.
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&entries](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (uint32_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

std::optional<std::vector<DirEntry>> readDirectory(const std::string& path,
                                                   const ReadOptions& options, int* error) {
  DirReader reader(path);
  std::optional<std::vector<DirEntry>> entries = reader.readAll(options);
  if (error) *error = reader.error();
  return entries;
}

}  // namespace tavu::fs
