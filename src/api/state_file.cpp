/*
 * Reads a file whole into memory and replaces one by way of a PendingFile; either way a failure
 * comes back as text naming the operation, the path and the system's reason.
 */
#include "api/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/safe_write.h"
#include "fs/unique_fd.h"

namespace tavu {

namespace {

// Reads errno, so it must run before another system call can overwrite it.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

StateFileText readStateFile(const std::string& path) {
  StateFileText out;
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A missing file leaves both fields empty, so it looks the same as an empty one.
    if (errno != ENOENT) out.failure = systemError("open", path);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.failure = systemError("read", path);
      // Drops what earlier reads gave, so half a file cannot pass for its content.
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> writeStateFile(const std::string& path, std::string_view text) {
  const size_t cut = path.rfind('/');
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x"; the new file must share the folder, as a
  // rename cannot cross file systems.
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  PendingFile file;
  auto failed = [&file](const char* what, const std::error_code& ec) {
    return std::string(what) + " " + file.path() + ": " + errorText(ec);
  };
  if (std::error_code ec = file.createPrefixed(dir, name + ".")) return failed("create", ec);
  if (std::error_code ec = file.setMode(0600)) return failed("chmod", ec);
  if (std::error_code ec = file.write(text)) return failed("write", ec);
  // Before the rename, or a crash could leave the final name on content that never reached the
  // disk.
  if (std::error_code ec = file.sync()) return failed("fsync", ec);
  if (std::error_code ec = file.placeReplaceAt(name)) return failed("rename", ec);
  return std::nullopt;
}

}  // namespace tavu
