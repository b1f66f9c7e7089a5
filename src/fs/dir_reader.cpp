#include "fs/dir_reader.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "fs/own_names.h"
#include "fs/parallel_for.h"
#include "fs/state_dir.h"

namespace tavu::fs {

namespace {

// A small directory fits the first buffer whole; one that fills it gets a larger one, so a
// directory of a hundred thousand names is read in a few dozen calls.
constexpr size_t kFirstBuffer = 32 * 1024;
constexpr size_t kLargeBuffer = 128 * 1024 - 64;  // stays a heap block, not a mapping

// Below this many entries the stats are made on the calling thread: handing slices to other
// threads costs more than it saves.
constexpr size_t kParallelFrom = 2048;
constexpr size_t kSlice = 256;

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

EntryType typeOfDirent(unsigned char t) {
  return t == DT_DIR   ? EntryType::Directory
         : t == DT_REG ? EntryType::Regular
         : t == DT_LNK ? EntryType::Link
                       : EntryType::Other;
}

// The entry's own information with only the fields asked for; a network file system answers
// from what it holds instead of asking the server for each entry again.
bool lookAt(int dirFd, const char* name, struct stat& st) {
  struct statx sx;
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO, &sx) != 0)
    return false;
  st = {};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  st.st_ino = sx.stx_ino;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return true;
}

}  // namespace

DirReader::DirReader(const std::string& path, int extraFlags)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags)) {
  if (!fd_.valid()) error_ = errno;
}

DirReader::DirReader(UniqueFd fd) : fd_(std::move(fd)) {
  if (!fd_.valid()) {
    error_ = errno;
    return;
  }
  // Taken over as it is, it may not be a directory: tell so now, as opening it as one would.
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) {
    error_ = errno;
    fd_.reset();
  } else if (!S_ISDIR(st.st_mode)) {
    error_ = ENOTDIR;
    fd_.reset();
  }
}

DirReader::~DirReader() = default;

void DirReader::close() {
  fd_.reset();
  buf_.reset();
}

int DirReader::fd() const { return fd_.get(); }

UniqueFd DirReader::take() {
  buf_.reset();
  ended_ = true;
  return std::move(fd_);
}

const struct dirent64* DirReader::nextRecord() {
  while (pos_ >= len_) {
    if (!fd_.valid() || ended_) return nullptr;
    if (!buf_) {
      bufSize_ = kFirstBuffer;
      buf_ = std::make_unique<char[]>(bufSize_);
    } else if (bufSize_ < kLargeBuffer && len_ > bufSize_ / 2) {
      bufSize_ = kLargeBuffer;
      buf_ = std::make_unique<char[]>(bufSize_);
    }
    const ssize_t n = ::getdents64(fd_.get(), buf_.get(), bufSize_);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory removed while it is read has no more entries: the kernel says ENOENT,
      // which the C library's readdir also takes for the end.
      if (errno == ENOENT) {
        ended_ = true;
        return nullptr;
      }
      error_ = errno;
      ended_ = true;
      return nullptr;
    }
    if (n == 0) {
      ended_ = true;
      return nullptr;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
  const auto* d = reinterpret_cast<const struct dirent64*>(buf_.get() + pos_);
  pos_ += d->d_reclen;
  return d;
}

std::optional<DirEntry> DirReader::next(bool withStat) {
  for (;;) {
    const struct dirent64* e = nextRecord();
    if (!e) return std::nullopt;
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || isStateDirEntry(fd_.get(), e->d_ino)) continue;
    DirEntry entry;
    entry.name = name;
    if (withStat) {
      if (!lookAt(fd_.get(), e->d_name, entry.info)) continue;
      entry.type = typeOfMode(entry.info.st_mode);
    } else if (e->d_type != DT_UNKNOWN) {
      entry.type = typeOfDirent(e->d_type);
    } else {
      // Some file systems leave the type to a stat of its own.
      struct stat st {};
      if (::fstatat(fd_.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.type = typeOfMode(st.st_mode);
    }
    return entry;
  }
}

void statEntries(int dirFd, std::vector<DirEntry>& entries) {
  // One flag per entry rather than a vector<bool>: threads write neighbouring flags.
  std::vector<unsigned char> found(entries.size(), 0);
  auto look = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      DirEntry& e = entries[i];
      if (lookAt(dirFd, e.name.c_str(), e.info)) {
        e.type = typeOfMode(e.info.st_mode);
        found[i] = 1;
      }
    }
  };
  if (entries.size() < kParallelFrom)
    look(0, entries.size());
  else
    parallelFor(entries.size(), kSlice, look);
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!found[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

std::optional<std::vector<DirEntry>> DirReader::readAll(const ReadOptions& options) {
  if (!fd_.valid()) return std::nullopt;
  // Without a stat each, an unknown type costs one (some file systems leave it to that).
  auto make = [&](std::string name, unsigned char type) {
    DirEntry d;
    d.name = std::move(name);
    d.type = typeOfDirent(type);
    struct stat st {};
    if (type == DT_UNKNOWN && !options.withStat &&
        ::fstatat(fd_.get(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      d.type = typeOfMode(st.st_mode);
    return d;
  };
  // The server's state folder is never among the entries, whoever reads the directory.
  auto wanted = [&](const struct dirent64* e) {
    const std::string_view name = e->d_name;
    return name != "." && name != ".." && !(options.skipOwnNames && isOwnName(name)) &&
           !isStateDirEntry(fd_.get(), e->d_ino);
  };
  std::vector<DirEntry> entries;
  if (!options.sorted) {
    while (const struct dirent64* e = nextRecord())
      if (wanted(e)) entries.push_back(make(e->d_name, e->d_type));
    if (error_ != 0) return std::nullopt;
  } else {
    // The names are sorted in small records (a short name lives inside its string); the
    // entries are then made once, in their final order, rather than moved about whole.
    struct Name {
      std::string name;
      unsigned char type;
    };
    std::vector<Name> names;
    while (const struct dirent64* e = nextRecord())
      if (wanted(e)) names.push_back(Name{e->d_name, e->d_type});
    if (error_ != 0) return std::nullopt;
    std::vector<uint32_t> order(names.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string compares through char_traits<char>, that is as unsigned bytes.
    std::sort(order.begin(), order.end(),
              [&names](uint32_t a, uint32_t b) { return names[a].name < names[b].name; });
    entries.reserve(names.size());
    for (uint32_t i : order) entries.push_back(make(std::move(names[i].name), names[i].type));
  }
  // The stats of a large directory go to several threads at once.
  if (options.withStat) statEntries(fd_.get(), entries);
  return entries;
}

std::optional<std::vector<DirEntry>> readDirectory(const std::string& path,
                                                   const ReadOptions& options, int* error) {
  DirReader reader(path);
  std::optional<std::vector<DirEntry>> entries = reader.readAll(options);
  if (error) *error = reader.error();
  return entries;
}

}  // namespace tavu::fs
