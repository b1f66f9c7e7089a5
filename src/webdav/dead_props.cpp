#include "webdav/dead_props.h"

#include "api/safe_write.h"

#include "fs/lacks_feature.h"
#include "fs/own_names.h"
#include "fs/unique_fd.h"
#include "webdav/live_props.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifndef SYS_getxattrat
#define SYS_getxattrat 464  // new system calls have one number on every architecture
#endif

namespace tavu::webdav {

namespace {

constexpr std::string_view kSidePrefix = kOwnSideFilePrefix;
// The attribute's value when the properties live in the side file (too large for it).
constexpr std::string_view kInSideFile = "\x01side";

// Whether the file system that holds `fd` takes no extended attributes (then the side file
// holds the properties), rather than failing this once.
bool unsupported(int err, int fd) { return fs::lacksFeature(fd, err); }

// The kernel's name for the entry a descriptor holds: the attribute calls reach the very entry
// through it, an O_PATH descriptor included.
std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A descriptor of the resource at `at`: its own when it has one, else its name opened in the
// directory (a final link followed, as a look-up by path would).
fs::UniqueFd entryOf(const PropsAt& at) {
  if (at.entry >= 0) return fs::UniqueFd(::fcntl(at.entry, F_DUPFD_CLOEXEC, 0));
  return fs::UniqueFd(::openat(at.dir, at.name.c_str(), O_PATH | O_CLOEXEC));
}

std::string sideNameOf(const std::string& name) { return std::string(kOwnSideFilePrefix) + name; }

// The attribute of the file `real`, which is the entry `name` of the open directory `dirFd`
// unless dirFd is AT_FDCWD; a final link is followed. Kernels from 6.13 on read it relative to
// the directory, which spares the walk down the whole path for each entry of a listing; older
// kernels (and filters that refuse the call) get the path.
ssize_t getAttr(int dirFd, const char* name, const std::string& real, void* value, size_t size) {
  struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  };
  static std::atomic<bool> relativeWorks{true};
  if (dirFd != AT_FDCWD && relativeWorks.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    const long n = ::syscall(SYS_getxattrat, dirFd, name, 0, kPropsAttr, &args, sizeof args);
    if (n >= 0) return n;
    const int err = errno;
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG) return -1;
    if (err == ENOSYS || err == EPERM) relativeWorks.store(false, std::memory_order_relaxed);
  }
  if (dirFd == AT_FDCWD) return ::getxattr(real.c_str(), kPropsAttr, value, size);
  // The entry by its name in the directory held, never by its path.
  fs::UniqueFd entry(::openat(dirFd, name, O_PATH | O_CLOEXEC));
  if (!entry) return -1;
  return ::getxattr(procPathOf(entry.get()).c_str(), kPropsAttr, value, size);
}

std::optional<std::string> readAttr(int dirFd, const char* name, const std::string& real,
                                    int& err) {
  // Most resources hold no properties at all: a buffer on the stack answers them without a
  // heap block, and a small value is copied out once.
  char small[4096];
  ssize_t n = getAttr(dirFd, name, real, small, sizeof small);
  if (n >= 0) {
    err = 0;
    return std::string(small, static_cast<size_t>(n));
  }
  err = errno;
  if (err != ERANGE) return std::nullopt;
  std::string buf;
  // The value can grow between asking for its size and reading it, so ERANGE starts another round,
  // three at most. After that err still holds ERANGE, which loadAt() reports as unreadable rather
  // than as "no properties".
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t need = getAttr(dirFd, name, real, nullptr, 0);
    if (need < 0) {
      err = errno;
      return std::nullopt;
    }
    // The spare byte keeps the size above zero, because a size of zero would ask for the length
    // again instead of reading. It is cut off after the read; decode() would refuse a blob with an
    // extra NUL.
    buf.assign(static_cast<size_t>(need) + 1, '\0');
    n = getAttr(dirFd, name, real, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      err = 0;
      return buf;
    }
    err = errno;
    if (err != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> readWhole(int dirFd, const std::string& path) {
  int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces the side file `name` of the open directory `dirFd` in one step: a reader sees the
// old properties or the new ones, never a part.
bool writeReplacing(int dirFd, const std::string& name, std::string_view data) {
  PendingFile file;
  return !file.createPrefixedAt(dirFd, std::string(), name + ".") && !file.write(data) &&
         !file.placeReplaceAt(name);
}

}  // namespace

// Each property becomes three NUL-terminated fields: "DAV:", "x" and "<x/>" take 5 + 2 + 5 = 12
// bytes. No field may contain a NUL itself. The map key is not stored, as decode() derives it from
// the name.
std::string DeadPropStore::encode(const DeadPropMap& props) {
  std::string out;
  for (auto& [k, p] : props) {
    out += p.name.ns;
    out += '\0';
    out += p.name.local;
    out += '\0';
    out += p.xml;
    out += '\0';
  }
  return out;
}

std::optional<DeadPropMap> DeadPropStore::decode(std::string_view blob) {
  DeadPropMap out;
  size_t i = 0;
  while (i < blob.size()) {
    std::string_view f[3];
    for (auto& field : f) {
      size_t j = blob.find('\0', i);
      if (j == std::string_view::npos) return std::nullopt;
      field = blob.substr(i, j - i);
      i = j + 1;
    }
    // What is stored is data, wherever it came from (a file planted beside a resource, an
    // attribute set by hand): only one element of the recorded name, and no live property,
    // reaches an answer, and it does so in the form the server writes itself.
    XmlName name{std::string(f[0]), std::string(f[1])};
    if (isLiveProp(name)) continue;
    XmlParse parsed = parseXml(f[2]);
    if (!parsed.root || parsed.root->name != name) continue;
    DeadProp p{std::move(name), serializeXml(*parsed.root)};
    out.emplace(p.name.key(), std::move(p));
  }
  return out;
}

std::string DeadPropStore::sideFile(const ResourcePath& p) const {
  // The served directory keeps its side file inside itself. The name ending "." cannot clash with
  // an entry's side file, since no path element is ".".
  if (p.empty()) return realOf(root_, p) + "/" + std::string(kSidePrefix) + ".";
  auto at = p.rfind('/');
  std::string name = at == std::string::npos ? p : p.substr(at + 1);
  return realOf(root_, parentOf(p)) + "/" + std::string(kSidePrefix) + name;
}

bool DeadPropStore::isSideFileName(std::string_view name) { return isOwnSideFileName(name); }

std::optional<DeadPropMap> DeadPropStore::load(const ResourcePath& p) const {
  return loadAt(p, AT_FDCWD, nullptr);
}

std::optional<DeadPropMap> DeadPropStore::loadAt(const ResourcePath& p, int dirFd,
                                                 const char* name) const {
  std::string real = realOf(root_, p);
  int err = 0;
  auto attr = readAttr(name ? dirFd : AT_FDCWD, name, real, err);
  if (attr && *attr != kInSideFile) return decode(*attr);
  if (!attr && err == ENODATA) return DeadPropMap();
  if (!attr && !(name ? unsupported(err, dirFd) : fs::lacksFeatureAt(real, err)))
    return std::nullopt;
  auto side = name ? readWhole(dirFd, sideNameOf(name)) : readWhole(AT_FDCWD, sideFile(p));
  if (!side) return DeadPropMap();
  return decode(*side);
}

std::optional<DeadPropMap> DeadPropStore::loadAt(const PropsAt& at) const {
  fs::UniqueFd entry = entryOf(at);
  int err = 0;
  std::optional<std::string> attr;
  if (entry) {
    attr = readAttr(AT_FDCWD, nullptr, procPathOf(entry.get()), err);
  } else {
    err = errno;
  }
  if (attr && *attr != kInSideFile) return decode(*attr);
  if (!attr && err == ENODATA) return DeadPropMap();
  if (!attr && !(entry && unsupported(err, entry.get()))) return std::nullopt;
  auto side = readWhole(at.dir, sideNameOf(at.name));
  if (!side) return DeadPropMap();
  return decode(*side);
}

bool DeadPropStore::saveAt(const PropsAt& at, const DeadPropMap& props) const {
  fs::UniqueFd entry = entryOf(at);
  if (!entry) return false;
  const std::string real = procPathOf(entry.get());
  const std::string side = sideNameOf(at.name);
  if (props.empty()) {
    if (::removexattr(real.c_str(), kPropsAttr) != 0 && errno != ENODATA &&
        !unsupported(errno, entry.get()))
      return false;
    ::unlinkat(at.dir, side.c_str(), 0);
    return true;
  }
  std::string blob = encode(props);
  if (::setxattr(real.c_str(), kPropsAttr, blob.data(), blob.size(), 0) == 0) {
    ::unlinkat(at.dir, side.c_str(), 0);
    return true;
  }
  int err = errno;
  const bool noAttrs = unsupported(err, entry.get());
  if (err != E2BIG && err != ENOSPC && err != ERANGE && !noAttrs) return false;
  if (!writeReplacing(at.dir, side, blob)) return false;
  if (!noAttrs) ::setxattr(real.c_str(), kPropsAttr, kInSideFile.data(), kInSideFile.size(), 0);
  return true;
}

bool DeadPropStore::copyAt(const PropsAt& from, const PropsAt& to) const {
  auto props = loadAt(from);
  if (!props) return false;
  if (props->empty()) {
    ::unlinkat(to.dir, sideNameOf(to.name).c_str(), 0);
    return true;
  }
  return saveAt(to, *props);
}

void DeadPropStore::movedAt(int fromDir, const std::string& fromName, int toDir,
                            const std::string& toName) const {
  const std::string a = sideNameOf(fromName), b = sideNameOf(toName);
  if (::renameat(fromDir, a.c_str(), toDir, b.c_str()) != 0 && errno == ENOENT)
    ::unlinkat(toDir, b.c_str(), 0);
}

void DeadPropStore::removedAt(int dir, const std::string& name) const {
  ::unlinkat(dir, sideNameOf(name).c_str(), 0);
}

DeadPropStore::Opened DeadPropStore::openedOf(const ResourcePath& p) const {
  Opened o;
  const std::string dir = realOf(root_, p.empty() ? p : parentOf(p));
  o.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto at = p.rfind('/');
  o.name = p.empty() ? std::string(".") : at == std::string::npos ? p : p.substr(at + 1);
  return o;
}

bool DeadPropStore::save(const ResourcePath& p, const DeadPropMap& props) const {
  Opened o = openedOf(p);
  return o.dir && saveAt(o.at(), props);
}

bool DeadPropStore::copy(const ResourcePath& from, const ResourcePath& to) const {
  Opened a = openedOf(from), b = openedOf(to);
  return a.dir && b.dir && copyAt(a.at(), b.at());
}

void DeadPropStore::moved(const ResourcePath& from, const ResourcePath& to) const {
  Opened a = openedOf(from), b = openedOf(to);
  if (a.dir && b.dir) movedAt(a.dir.get(), a.name, b.dir.get(), b.name);
}

void DeadPropStore::removed(const ResourcePath& p) const {
  Opened o = openedOf(p);
  if (o.dir) removedAt(o.dir.get(), o.name);
}

void carryPropsAttr(const PropsAt& from, int toFd) {
  fs::UniqueFd entry = entryOf(from);
  if (!entry) return;
  int err = 0;
  auto attr = readAttr(AT_FDCWD, nullptr, procPathOf(entry.get()), err);
  if (attr) ::fsetxattr(toFd, kPropsAttr, attr->data(), attr->size(), 0);
}

}  // namespace tavu::webdav
