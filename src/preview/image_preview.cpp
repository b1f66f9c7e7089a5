#include "preview/image_preview.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "preview/helper_pool.h"
#include "preview/thumbnail.h"
#include "text/text.h"

namespace imagepreview {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0f];
  }
  return out;
}

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return hex(digest, len);
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Requests and the background pass may want the same thumbnail at once; the later ones wait
// for the first instead of decoding the same picture again.
class Making {
 public:
  explicit Making(const std::string& name) : name_(name) {
    std::unique_lock lock(mutex());
    cv().wait(lock, [this] { return !names().contains(name_); });
    names().insert(name_);
  }
  ~Making() {
    {
      std::lock_guard lock(mutex());
      names().erase(name_);
    }
    cv().notify_all();
  }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::set<std::string>& names() {
    static std::set<std::string> s;
    return s;
  }
  std::string name_;
};

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Puts `data` at `path` without ever showing a partial file and without replacing a file
// that appeared meanwhile: it is written under a name of its own beside the target, then
// moved into place only if the target is still free. The temporary name carries the cache
// prefix, so one left behind by a crash goes with the next clean-up after a day.
void publish(const std::string& path, const std::string& data) {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return;
  // Two dots after the digest: no extension of a real path can look like this.
  const std::string temp = path + "." + hex(rnd, sizeof rnd) + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = writeAll(fd, data);
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return;
    }
    // File systems without the no-replace rename still refuse to link over a name.
    if (errno == EINVAL || errno == ENOSYS) (void)::link(temp.c_str(), path.c_str());
  }
  ::unlink(temp.c_str());
}

}  // namespace

std::string extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string PreviewFilename(std::string_view realPath) {
  return std::string(kPreviewPrefix) + md5Hex(realPath) + extensionOf(realPath);
}

const std::string& cacheDirectory() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
  }();
  return dir;
}

std::string GetPreviewImage(const std::string& realPath, int height, int width) {
  return previewImageIn(cacheDirectory(), realPath, height, width);
}

std::string previewImageIn(const std::string& dir, const std::string& realPath, int height,
                           int width) {
  const std::string cache = tavu::text::joinPath(dir, PreviewFilename(realPath));
  if (!missing(cache)) return cache;
  Making making(cache);
  if (!missing(cache)) return cache;  // made while this one waited
  std::optional<std::string> data =
      helperThumbnail(realPath, encodingFor(extensionOf(realPath)), width, height);
  if (data) publish(cache, *data);
  return cache;
}

}  // namespace imagepreview
