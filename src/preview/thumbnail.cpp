#include "preview/thumbnail.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <variant>
#include <vector>

#include "fs/unique_fd.h"
#include "log/logger.h"
#include "preview/bmp.h"
#include "preview/imaging_library.h"

namespace imagepreview {

namespace {

// Set once, inside initImaging's one-time start; read only after initImaging returned true.
const ImagingLibrary* lib = nullptr;

struct Unref {
  void operator()(gpointer p) const {
    if (p) lib->g_object_unref(p);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The decoders this program trusts with files from users; every other loader of the library
// (and there are many, some of them wrappers around whole office or graphics suites) stays
// blocked.
constexpr const char* kTrustedLoaders[] = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",
                                           "VipsForeignLoadNsgif", "VipsForeignLoadTiff"};

enum class Kind { Unknown, Jpeg, Png, Gif, Tiff, Bmp };

Kind sniff(const unsigned char* b, size_t n) {
  auto is = [&](const char* magic, size_t len) {
    return n >= len && std::memcmp(b, magic, len) == 0;
  };
  if (is("\xff\xd8\xff", 3)) return Kind::Jpeg;
  if (is("\x89PNG\r\n\x1a\n", 8)) return Kind::Png;
  if (is("GIF87a", 6) || is("GIF89a", 6)) return Kind::Gif;
  if (is("II*\0", 4) || is("MM\0*", 4) || is("II+\0", 4) || is("MM\0+", 4)) return Kind::Tiff;
  if (is("BM", 2)) return Kind::Bmp;
  return Kind::Unknown;
}

// The library keeps the first error of a failed call in a process-wide buffer; nothing here
// reads it, so it is dropped rather than left to grow.
Image failed() {
  lib->vips_error_clear();
  return {};
}

void ignoreLibraryMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The image file, open on a descriptor the caller owns.
class File {
 public:
  explicit File(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

  Kind kind() const {
    unsigned char head[8] = {};
    ssize_t n = ::pread(fd_, head, sizeof head, 0);
    return n > 0 ? sniff(head, static_cast<size_t>(n)) : Kind::Unknown;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A read-only view of a whole file.
class Mapping {
 public:
  Mapping(int fd, uint64_t size) : size_(size) {
    if (size == 0 || size > SIZE_MAX) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) data_ = p;
  }
  ~Mapping() {
    if (data_) ::munmap(data_, static_cast<size_t>(size_));
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::optional<std::string_view> view() const {
    if (!data_) return std::nullopt;
    return std::string_view(static_cast<const char*>(data_), static_cast<size_t>(size_));
  }

 private:
  void* data_ = nullptr;
  uint64_t size_ = 0;
};

Image load(const File& file, Kind kind, int shrink) {
  // A source shares the file position with every earlier one made from this descriptor.
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return failed();
  std::unique_ptr<VipsSource, Unref> source(lib->vips_source_new_from_descriptor(file.fd()));
  if (!source) return failed();
  VipsImage* out = nullptr;
  int rc = -1;
  // Sequential access lets the decoders stream a few lines at a time; a truncated or broken
  // file is an error rather than an image with a grey remainder.
  const VipsAccess seq = VIPS_ACCESS_SEQUENTIAL;
  const VipsFailOn failOn = VIPS_FAIL_ON_ERROR;
  switch (kind) {
    case Kind::Jpeg:
      rc = lib->vips_jpegload_source(source.get(), &out, "access", seq, "fail_on", failOn, "shrink",
                                     shrink, nullptr);
      break;
    case Kind::Png:
      rc = lib->vips_pngload_source(source.get(), &out, "access", seq, "fail_on", failOn, nullptr);
      break;
    case Kind::Gif:
      rc = lib->vips_gifload_source(source.get(), &out, "access", seq, "fail_on", failOn, nullptr);
      break;
    case Kind::Tiff:
      rc = lib->vips_tiffload_source(source.get(), &out, "access", seq, "fail_on", failOn, nullptr);
      break;
    default:
      break;
  }
  if (rc != 0) return failed();
  return Image(out);
}

bool flag(VipsImage* img, const char* name) {
  int v = 0;
  return lib->vips_image_get_typeof(img, name) != 0 &&
         lib->vips_image_get_int(img, name, &v) == 0 && v != 0;
}

// The header check that runs before any pixel is decoded: the bytes the decoder itself holds
// beyond a few lines (a whole frame for some formats), or nullopt when the image is refused.
std::optional<uint64_t> decoderBytes(VipsImage* img, Kind kind) {
  const uint64_t pixels =
      static_cast<uint64_t>(lib->vips_image_get_width(img)) * lib->vips_image_get_height(img);
  if (pixels == 0 || pixels > kMaxPixels) return std::nullopt;
  const uint64_t bands = static_cast<uint64_t>(lib->vips_image_get_bands(img));
  uint64_t frameBytes = 0;
  switch (kind) {
    case Kind::Gif:  // the decoder renders each frame into a full RGBA canvas
      frameBytes = pixels * 4;
      break;
    case Kind::Png:  // interlaced passes are collected in memory
      if (flag(img, "interlaced"))
        frameBytes =
            pixels * bands * lib->vips_format_sizeof_unsafe(lib->vips_image_get_format(img));
      break;
    case Kind::Tiff:  // a strip or tile may be as large as the whole image
      frameBytes = pixels * bands * lib->vips_format_sizeof_unsafe(lib->vips_image_get_format(img));
      break;
    case Kind::Jpeg:  // progressive scans keep every coefficient, two bytes each
      if (flag(img, "interlaced")) frameBytes = pixels * bands * 2;
      break;
    default:
      break;
  }
  if (frameBytes > kMaxFrameBytes) return std::nullopt;
  return frameBytes;
}

int orientationOf(VipsImage* img) {
  int o = 1;
  if (lib->vips_image_get_typeof(img, VIPS_META_ORIENTATION) == 0 ||
      lib->vips_image_get_int(img, VIPS_META_ORIENTATION, &o) != 0 || o < 1 || o > 8) {
    return 1;
  }
  return o;
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Enlarges one axis of an interleaved float image with the Lanczos 3-lobe kernel; the
// library's own reducers only shrink.
std::vector<float> enlarge(const std::vector<float>& in, int width, int height, int bands,
                           bool horizontal, int target) {
  const int n = horizontal ? width : height;
  const int outW = horizontal ? target : width;
  const int outH = horizontal ? height : target;
  std::vector<float> out(static_cast<size_t>(outW) * outH * bands);
  const double scale = static_cast<double>(n) / target;
  for (int o = 0; o < target; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::floor(centre)) - 2;
    double weights[6];
    int taps[6];
    double sum = 0;
    for (int k = 0; k < 6; ++k) {
      weights[k] = lanczos3(centre - (first + k));
      taps[k] = std::clamp(first + k, 0, n - 1);
      sum += weights[k];
    }
    for (double& w : weights) w /= sum;
    const int lines = horizontal ? height : width;
    for (int line = 0; line < lines; ++line) {
      for (int b = 0; b < bands; ++b) {
        double acc = 0;
        for (int k = 0; k < 6; ++k) {
          const size_t x = horizontal ? taps[k] : line;
          const size_t y = horizontal ? line : taps[k];
          acc += weights[k] * in[(y * width + x) * bands + b];
        }
        const size_t x = horizontal ? o : line;
        const size_t y = horizontal ? line : o;
        out[(y * outW + x) * bands + b] = static_cast<float>(acc);
      }
    }
  }
  return out;
}

// Replaces `img` by the result of `op(img, &result)`, a library call that returns 0 on success.
template <class Op>
bool apply(Image& img, Op op) {
  VipsImage* out = nullptr;
  if (op(img.get(), &out) != 0) return false;
  img.reset(out);
  return true;
}

// Lines pulled through the pipeline at a time when the horizontal pass is kept in memory.
constexpr int kStripLines = 16;

// The bytes one pixel of `img` takes.
uint64_t pixelBytes(VipsImage* img) {
  return static_cast<uint64_t>(lib->vips_image_get_bands(img)) *
         lib->vips_format_sizeof_unsafe(lib->vips_image_get_format(img));
}

// Computes `img` into `buffer` a strip of lines at a time, top to bottom as the sequential
// decoders want, and returns the buffer as an image. Asking the library for the whole result
// at once would make it hold (nearly) the whole decoded picture: for a transparent PNG of
// 8000 x 8000, its premultiplied float copy alone is a gigabyte.
Image inStrips(VipsImage* img, std::vector<unsigned char>& buffer) {
  const int w = lib->vips_image_get_width(img);
  const int h = lib->vips_image_get_height(img);
  const size_t pel = pixelBytes(img);
  const size_t line = static_cast<size_t>(w) * pel;
  buffer.assign(line * static_cast<size_t>(h), 0);
  std::unique_ptr<VipsRegion, Unref> region(lib->vips_region_new(img));
  if (!region) return failed();
  for (int top = 0; top < h; top += kStripLines) {
    const VipsRect r{0, top, w, std::min(kStripLines, h - top)};
    if (lib->vips_region_prepare(region.get(), &r) != 0) return failed();
    for (int y = r.top; y < r.top + r.height; ++y) {
      const VipsRegion* got = region.get();
      const VipsPel* from = got->data + static_cast<size_t>(y - got->valid.top) * got->bpl +
                            static_cast<size_t>(0 - got->valid.left) * pel;
      std::memcpy(buffer.data() + static_cast<size_t>(y) * line, from, line);
    }
  }
  Image out(lib->vips_image_new_from_memory(buffer.data(), buffer.size(), w, h,
                                            lib->vips_image_get_bands(img),
                                            lib->vips_image_get_format(img)));
  if (!out) return failed();
  // Alpha is scaled by the interpretation's maximum: it must survive the detour.
  const VipsInterpretation interpretation = lib->vips_image_get_interpretation(img);
  if (!apply(out, [&](VipsImage* i, VipsImage** o) {
        return lib->vips_copy(i, o, "interpretation", interpretation, nullptr);
      })) {
    return failed();
  }
  return out;
}

// The bytes resample() holds for a `w0` x `h0` source of `bytesIn` bytes per pixel with
// `bands` bands, scaled to `width` x `height`: the horizontal pass kept whole, the lines in
// flight (source, premultiplied copy, horizontal result), the float copies of the small
// result.
uint64_t resampleBytes(uint64_t w0, uint64_t h0, uint64_t bands, uint64_t bytesIn, bool alpha,
                       int width, int height) {
  const uint64_t work = alpha ? bands * 4 : bytesIn;  // premultiplying makes floats
  const uint64_t w1 = std::min<uint64_t>(w0, static_cast<uint64_t>(width));
  const uint64_t kept = w1 * h0 * work;
  // Measured: the decoders and the library's line caches hold a few hundred source lines
  // beside the strips of premultiplied floats.
  const uint64_t strips = (w0 + 16) * (448 * bytesIn + 96 * work);
  const uint64_t result = static_cast<uint64_t>(width) * height * bands * 4 * 4;
  return kept + strips + result;
}

// Scales to exactly `width` x `height`, horizontal pass first. The horizontal pass runs in
// the streamed pipeline, so this is where the image is actually decoded; its result is kept
// in `buffer` for the vertical pass. The few axes that need enlarging are done afterwards on
// the small result.
Image resample(VipsImage* in, int width, int height, std::vector<unsigned char>& buffer) {
  const bool alpha = lib->vips_image_hasalpha(in);
  const VipsBandFormat format = lib->vips_image_get_format(in);
  const VipsInterpretation interpretation = lib->vips_image_get_interpretation(in);
  lib->g_object_ref(in);
  Image cur(in);
  // Colour and alpha are resampled together only when the colour is weighted by its alpha;
  // otherwise transparent pixels bleed their hidden colour into the edges.
  if (alpha && !apply(cur, [](VipsImage* i, VipsImage** o) {
        return lib->vips_premultiply(i, o, nullptr);
      })) {
    return failed();
  }
  const int w0 = lib->vips_image_get_width(cur.get());
  const int h0 = lib->vips_image_get_height(cur.get());
  if (w0 > width && !apply(cur, [&](VipsImage* i, VipsImage** o) {
        return lib->vips_reduceh(i, o, static_cast<double>(w0) / width, "kernel",
                                 VIPS_KERNEL_LANCZOS3, nullptr);
      })) {
    return failed();
  }
  cur = inStrips(cur.get(), buffer);
  if (!cur) return failed();
  if (h0 > height && !apply(cur, [&](VipsImage* i, VipsImage** o) {
        return lib->vips_reducev(i, o, static_cast<double>(h0) / height, "kernel",
                                 VIPS_KERNEL_LANCZOS3, nullptr);
      })) {
    return failed();
  }
  // A copy of its own (the buffer is only read through a copy of the image, never adopted),
  // so the buffer can go now.
  VipsImage* mem = lib->vips_image_copy_memory(cur.get());
  if (!mem) return failed();
  cur.reset(mem);
  std::vector<unsigned char>().swap(buffer);
  if (w0 < width || h0 < height) {
    if (!apply(cur, [](VipsImage* i, VipsImage** o) {
          return lib->vips_cast(i, o, VIPS_FORMAT_FLOAT, nullptr);
        })) {
      return failed();
    }
    size_t bytes = 0;
    void* raw = lib->vips_image_write_to_memory(cur.get(), &bytes);
    if (!raw) return failed();
    int w = lib->vips_image_get_width(cur.get()), h = lib->vips_image_get_height(cur.get());
    const int bands = lib->vips_image_get_bands(cur.get());
    std::vector<float> px(static_cast<float*>(raw),
                          static_cast<float*>(raw) + bytes / sizeof(float));
    lib->g_free(raw);
    if (w < width) {
      px = enlarge(px, w, h, bands, true, width);
      w = width;
    }
    if (h < height) {
      px = enlarge(px, w, h, bands, false, height);
      h = height;
    }
    VipsImage* made = lib->vips_image_new_from_memory_copy(px.data(), px.size() * sizeof(float), w,
                                                           h, bands, VIPS_FORMAT_FLOAT);
    if (!made) return failed();
    cur.reset(made);
    if (!apply(cur, [&](VipsImage* i, VipsImage** o) {
          return lib->vips_copy(i, o, "interpretation", interpretation, nullptr);
        })) {
      return failed();
    }
  }
  if (alpha && !apply(cur, [](VipsImage* i, VipsImage** o) {
        return lib->vips_unpremultiply(i, o, nullptr);
      })) {
    return failed();
  }
  if (lib->vips_image_get_format(cur.get()) != format) {
    if (lib->vips_band_format_isint(format) &&
        !apply(cur, [](VipsImage* i, VipsImage** o) { return lib->vips_rint(i, o, nullptr); })) {
      return failed();
    }
    if (!apply(cur, [&](VipsImage* i, VipsImage** o) {
          return lib->vips_cast(i, o, format, nullptr);
        })) {
      return failed();
    }
  }
  return cur;
}

// Upright (by the orientation tag), 8 bits per sample, grey or sRGB, with alpha if it had one.
Image finish(Image img, int orientation) {
  if (orientation != 1) {
    if (!apply(img, [](VipsImage* i, VipsImage** o) { return lib->vips_copy(i, o, nullptr); })) {
      return failed();
    }
    lib->vips_image_set_int(img.get(), VIPS_META_ORIENTATION, orientation);
    if (!apply(img, [](VipsImage* i, VipsImage** o) { return lib->vips_autorot(i, o, nullptr); })) {
      return failed();
    }
  }
  const int colourBands =
      lib->vips_image_get_bands(img.get()) - (lib->vips_image_hasalpha(img.get()) ? 1 : 0);
  const VipsInterpretation target =
      colourBands <= 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (lib->vips_image_get_interpretation(img.get()) != target ||
      lib->vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (lib->vips_colourspace_issupported(img.get()) &&
        !apply(img, [target](VipsImage* i, VipsImage** o) {
          return lib->vips_colourspace(i, o, target, nullptr);
        })) {
      return failed();
    }
    if (lib->vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR &&
        !apply(img, [](VipsImage* i, VipsImage** o) {
          return lib->vips_cast(i, o, VIPS_FORMAT_UCHAR, nullptr);
        })) {
      return failed();
    }
  }
  if (lib->vips_image_get_bands(img.get()) > 4) return failed();
  return img;
}

std::optional<std::string> encode(VipsImage* img, Encoding encoding) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = -1;
  switch (encoding) {
    case Encoding::Jpeg:
      rc = lib->vips_jpegsave_buffer(img, &buf, &len, "Q", 95, "strip", TRUE, nullptr);
      break;
    case Encoding::Png:
      rc = lib->vips_pngsave_buffer(img, &buf, &len, "strip", TRUE, nullptr);
      break;
    case Encoding::Gif:
      rc = lib->vips_gifsave_buffer(img, &buf, &len, "strip", TRUE, nullptr);
      break;
    case Encoding::Tiff:
      rc = lib->vips_tiffsave_buffer(img, &buf, &len, "strip", TRUE, nullptr);
      break;
    case Encoding::Bmp: {
      size_t bytes = 0;
      void* raw = lib->vips_image_write_to_memory(img, &bytes);
      if (!raw) break;
      std::string out = encodeBmp(static_cast<const uint8_t*>(raw), lib->vips_image_get_width(img),
                                  lib->vips_image_get_height(img), lib->vips_image_get_bands(img));
      lib->g_free(raw);
      return out;
    }
    case Encoding::None:
      break;
  }
  if (rc != 0) {
    lib->vips_error_clear();
    return std::nullopt;
  }
  std::string out(static_cast<const char*>(buf), len);
  lib->g_free(buf);
  return out;
}

}  // namespace

Encoding encodingFor(std::string_view ext) {
  std::string e(ext);
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  if (e == ".jpg" || e == ".jpeg") return Encoding::Jpeg;
  if (e == ".png") return Encoding::Png;
  if (e == ".gif") return Encoding::Gif;
  if (e == ".tif" || e == ".tiff") return Encoding::Tiff;
  if (e == ".bmp") return Encoding::Bmp;
  return Encoding::None;
}

void prepareImaging() {
  // The library loads optional decoder modules (office documents, slide scanners, a whole
  // graphics suite) from its installation directory; pointing its home where no module can
  // be keeps them out of the process altogether. The environment is set here, before any
  // other thread exists, as other threads read it at any time.
  ::setenv("VIPSHOME", "/dev/null", 0);
  // The GIF encoder's colour quantiser starts one thread per core for a 64 x 64 picture, each
  // with a full-size stack: under the helper's address-space limit the run-time ends the
  // process when it cannot have them all.
  ::setenv("OMP_NUM_THREADS", "1", 0);
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
}

bool initImaging() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    static std::variant<ImagingLibrary, std::string> loaded = loadImagingLibrary();
    if (const std::string* why = std::get_if<std::string>(&loaded)) {
      tavu::log::error("thumbnails cannot be made: " + *why);
      return;
    }
    lib = &std::get<ImagingLibrary>(loaded);
    if (lib->vips_init("tavu") != 0) {
      tavu::log::error(std::string("thumbnails cannot be made: ") + lib->vips_error_buffer());
      lib->vips_error_clear();
      lib = nullptr;
      return;
    }
    lib->vips_block_untrusted_set(TRUE);
    lib->vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : kTrustedLoaders) lib->vips_operation_block_set(name, FALSE);
    // Every thumbnail is made once from a file that may change: nothing is worth caching, and
    // one worker per thumbnail keeps memory flat while a few thumbnails run side by side.
    lib->vips_cache_set_max(0);
    lib->vips_cache_set_max_files(0);
    lib->vips_concurrency_set(1);
    // The library's run-time compiler for pixel loops would need memory that is writable and
    // executable; the helper allows no executable mapping after start, and the plain loops
    // are fast enough for thumbnails.
    lib->vips_vector_set_enabled(FALSE);
    // A broken image is an ordinary outcome here, not something for the console.
    lib->g_log_set_handler("VIPS",
                           static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                       G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                           ignoreLibraryMessage, nullptr);
    ok = true;
  });
  return ok;
}

int loadShrink(int width, int height, int targetWidth, int targetHeight) {
  // A side shorter than the factor is never scaled down: the decoder would make an image of
  // no lines (and the imaging library aborts the process on it) out of a picture 1 pixel high.
  auto keeps = [](int side, int target, int s) {
    const int floor = std::min(side, std::max(kMinShrunkSide, target));
    return side >= s && (side + s - 1) / s >= floor;
  };
  for (int s : {8, 4, 2}) {
    if (keeps(width, targetWidth, s) && keeps(height, targetHeight, s)) return s;
  }
  return 1;
}

// What every picture costs beside its pixels: the decoders' state and line buffers, the
// encoder's output.
constexpr uint64_t kFixedBytes = uint64_t(4) << 20;

struct ThumbnailJob::State {
  State(int fd, Encoding e, int w, int h) : file(fd), encoding(e), width(w), height(h) {}
  File file;
  Encoding encoding;
  int width;
  int height;
  Kind kind = Kind::Unknown;
  bool ok = false;
  bool ran = false;
  uint64_t cost = 0;
  int orientation = 1;
  Image source;                // lazily decoded (JPEG: already scaled on load)
  std::optional<Mapping> bmp;  // the bitmap file, decoded by run()
  std::vector<unsigned char> buffer;

  // The size resample() is asked for: orientations 5 to 8 turn the image by a quarter, so
  // they are scaled to the turned size and then turned.
  bool turned() const { return orientation >= 5; }
  int sampleWidth() const { return turned() ? height : width; }
  int sampleHeight() const { return turned() ? width : height; }

  void readHeaders() {
    if (encoding == Encoding::None || width <= 0 || height <= 0) return;
    if (!initImaging() || !file.ok()) return;
    kind = file.kind();
    if (kind == Kind::Unknown) return;
    if (kind == Kind::Bmp) {
      bmp.emplace(file.fd(), file.size());
      auto view = bmp->view();
      if (!view) return;
      auto info = BmpReader(kMaxPixels).readInfo(*view);
      if (!info) return;
      const uint64_t channels = info->alpha ? 4 : 3;
      const uint64_t decoded = static_cast<uint64_t>(info->width) * info->height * channels;
      if (decoded > kMaxFrameBytes) return;
      cost = file.size() + decoded +
             resampleBytes(info->width, info->height, channels, channels, info->alpha,
                           sampleWidth(), sampleHeight());
    } else {
      Image header = load(file, kind, 1);
      if (!header) return;
      std::optional<uint64_t> decoder = decoderBytes(header.get(), kind);
      if (!decoder) return;
      orientation = orientationOf(header.get());
      if (kind == Kind::Jpeg) {
        const int s =
            loadShrink(lib->vips_image_get_width(header.get()),
                       lib->vips_image_get_height(header.get()), sampleWidth(), sampleHeight());
        if (s > 1) {
          header.reset();
          header = load(file, kind, s);
          if (!header) return;
        }
      }
      source = std::move(header);
      VipsImage* img = source.get();
      cost =
          *decoder + resampleBytes(lib->vips_image_get_width(img), lib->vips_image_get_height(img),
                                   lib->vips_image_get_bands(img), pixelBytes(img),
                                   lib->vips_image_hasalpha(img), sampleWidth(), sampleHeight());
    }
    cost += kFixedBytes;
    ok = true;
  }

  std::optional<std::string> run() {
    if (!ok || ran) return std::nullopt;
    ran = true;
    std::optional<BmpImage> bitmap;  // backs the image below until it has been resampled
    if (kind == Kind::Bmp) {
      bitmap = BmpReader(kMaxPixels).decode(*bmp->view());
      bmp.reset();
      if (!bitmap) return std::nullopt;
      source.reset(lib->vips_image_new_from_memory(bitmap->pixels.data(), bitmap->pixels.size(),
                                                   bitmap->width, bitmap->height, bitmap->channels,
                                                   VIPS_FORMAT_UCHAR));
      if (!source) {
        lib->vips_error_clear();
        return std::nullopt;
      }
    }
    Image small = resample(source.get(), sampleWidth(), sampleHeight(), buffer);
    source.reset();
    bitmap.reset();
    if (!small) return std::nullopt;
    Image done = finish(std::move(small), orientation);
    if (!done) return std::nullopt;
    return encode(done.get(), encoding);
  }
};

ThumbnailJob::ThumbnailJob(int fd, Encoding encoding, int width, int height)
    : state_(std::make_unique<State>(fd, encoding, width, height)) {
  state_->readHeaders();
}

ThumbnailJob::~ThumbnailJob() = default;

bool ThumbnailJob::ok() const { return state_->ok; }

uint64_t ThumbnailJob::cost() const { return state_->cost; }

std::optional<std::string> ThumbnailJob::run() { return state_->run(); }

std::optional<std::string> makeThumbnail(const std::string& path, Encoding encoding, int width,
                                         int height) {
  // Non-blocking so that a FIFO under a shared directory cannot hold the thread at open.
  tavu::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  ThumbnailJob job(fd.get(), encoding, width, height);
  return job.run();
}

}  // namespace imagepreview
