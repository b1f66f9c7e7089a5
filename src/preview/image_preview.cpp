#include "preview/image_preview.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "api/safe_write.h"
#include "preview/helper_pool.h"
#include "preview/thumbnail.h"
#include "text/hex.h"
#include "text/text.h"

namespace imagepreview {

namespace {

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return tavu::text::hexOf(std::string_view(reinterpret_cast<const char*>(digest), len));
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

// Puts `data` at `path` without ever showing a partial file and without replacing a file
// that appeared meanwhile. The temporary name carries the cache prefix, so one left behind
// by a crash goes with the next clean-up after a day; two dots after the digest: no
// extension of a real path can look like this.
void publish(const std::string& path, const std::string& data) {
  const size_t cut = path.rfind('/');
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  tavu::PendingFile file;
  if (file.createPrefixed(dir, name + ".") || file.write(data)) return;
  (void)file.placeNoReplaceAt(name);  // left unplaced, the temporary file removes itself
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
