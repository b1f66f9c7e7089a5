#include "webdav/dead_props.h"

#include "fs/own_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace tavu::webdav {

namespace {

constexpr std::string_view kSidePrefix = kOwnSideFilePrefix;
// The attribute's value when the properties live in the side file (too large for it).
constexpr std::string_view kInSideFile = "\x01side";

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

std::optional<std::string> readAttr(const std::string& real, int& err) {
  std::string buf(4096, '\0');
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t n = ::getxattr(real.c_str(), kPropsAttr, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      err = 0;
      return buf;
    }
    err = errno;
    if (err != ERANGE) return std::nullopt;
    ssize_t need = ::getxattr(real.c_str(), kPropsAttr, nullptr, 0);
    if (need < 0) {
      err = errno;
      return std::nullopt;
    }
    buf.assign(static_cast<size_t>(need) + 1, '\0');
  }
  return std::nullopt;
}

std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

bool writeReplacing(const std::string& path, std::string_view data) {
  std::random_device rd;
  std::string tmp = path + "." + std::to_string(rd()) + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && ::close(fd) == 0;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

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
    DeadProp p{{std::string(f[0]), std::string(f[1])}, std::string(f[2])};
    out.emplace(p.name.key(), std::move(p));
  }
  return out;
}

std::string DeadPropStore::sideFile(const ResourcePath& p) const {
  if (p.empty()) return realOf(root_, p) + "/" + std::string(kSidePrefix) + ".";
  auto at = p.rfind('/');
  std::string name = at == std::string::npos ? p : p.substr(at + 1);
  return realOf(root_, parentOf(p)) + "/" + std::string(kSidePrefix) + name;
}

bool DeadPropStore::isSideFileName(std::string_view name) { return isOwnSideFileName(name); }

std::optional<DeadPropMap> DeadPropStore::load(const ResourcePath& p) const {
  std::string real = realOf(root_, p);
  int err = 0;
  auto attr = readAttr(real, err);
  if (attr && *attr != kInSideFile) return decode(*attr);
  if (!attr && err == ENODATA) return DeadPropMap();
  if (!attr && !unsupported(err)) return std::nullopt;
  auto side = readWhole(sideFile(p));
  if (!side) return DeadPropMap();
  return decode(*side);
}

bool DeadPropStore::save(const ResourcePath& p, const DeadPropMap& props) const {
  std::string real = realOf(root_, p);
  std::string side = sideFile(p);
  if (props.empty()) {
    if (::removexattr(real.c_str(), kPropsAttr) != 0 && errno != ENODATA && !unsupported(errno))
      return false;
    ::unlink(side.c_str());
    return true;
  }
  std::string blob = encode(props);
  if (::setxattr(real.c_str(), kPropsAttr, blob.data(), blob.size(), 0) == 0) {
    ::unlink(side.c_str());
    return true;
  }
  int err = errno;
  if (err != E2BIG && err != ENOSPC && err != ERANGE && !unsupported(err)) return false;
  if (!writeReplacing(side, blob)) return false;
  if (!unsupported(err))
    ::setxattr(real.c_str(), kPropsAttr, kInSideFile.data(), kInSideFile.size(), 0);
  return true;
}

bool DeadPropStore::copy(const ResourcePath& from, const ResourcePath& to) const {
  auto props = load(from);
  if (!props) return false;
  if (props->empty()) {
    std::string side = sideFile(to);
    ::unlink(side.c_str());
    return true;
  }
  return save(to, *props);
}

void DeadPropStore::moved(const ResourcePath& from, const ResourcePath& to) const {
  std::string a = sideFile(from), b = sideFile(to);
  if (::rename(a.c_str(), b.c_str()) != 0 && errno == ENOENT) ::unlink(b.c_str());
}

void DeadPropStore::removed(const ResourcePath& p) const {
  std::string side = sideFile(p);
  ::unlink(side.c_str());
}

void carryPropsAttr(const std::string& fromReal, const std::string& toReal) {
  int err = 0;
  auto attr = readAttr(fromReal, err);
  if (attr) ::setxattr(toReal.c_str(), kPropsAttr, attr->data(), attr->size(), 0);
}

}  // namespace tavu::webdav
