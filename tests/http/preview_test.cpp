// Thumbnails through GET /tavu/preview: cache names, formats by extension read back with an
// independent decoder, refusals, broken and hostile images, the background pass and its
// clean-up. Test pictures are drawn by Debian's Python imaging library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

// Each test draws pictures into a temporary share, starts a server on it with TMPDIR pointing at a
// temporary cache directory, and asks for previews over HTTP. The tests work out the cache file's
// name on their own, from the picture's real path, and so can look at the file the server wrote as
// well as at its reply. Drawing and reading back go through a Python child process, which shares
// no code with the server. Files a test needs in place from the start are written before the
// server starts, because a background pass also fills and cleans the cache some seconds later.
extern char** environ;

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

// The server puts this in front of its cache names. cacheName builds expected names with it and
// cacheEntries filters by it, so it has to match the server's own prefix exactly.
const std::string kPrefix = "PREVIEWIMAGESALUT";
const std::string kNotFound = "404 page not found";

// make PATH FORMAT W H R G B [A]: a picture of one colour in the named format.
// probe PATH: "FORMAT WxH R,G,B,A" of the picture, the colour at its centre.
// crafted PATH KIND: headers that promise far more pixels than the file holds.
const char* kPictures = R"PY(
import struct, sys, zlib
cmd, path = sys.argv[1], sys.argv[2]
if cmd == "make":
    from PIL import Image
    fmt, w, h = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    rgba = tuple(int(v) for v in sys.argv[6:])
    im = Image.new("RGBA" if len(rgba) == 4 else "RGB", (w, h), rgba)
    if fmt == "GIF":
        im = im.convert("P", palette=Image.Palette.ADAPTIVE)
    im.save(path, fmt)
elif cmd == "halves":  # halves PATH ORIENTATION: red left half, blue right half, 300 x 100
    from PIL import Image
    im = Image.new("RGB", (300, 100), (255, 0, 0))
    im.paste((0, 0, 255), (150, 0, 300, 100))
    exif = Image.Exif()
    exif[0x0112] = int(sys.argv[3])
    im.save(path, "JPEG", quality=95, exif=exif)
elif cmd == "modes":  # modes DIR: one picture per pixel layout decoders meet in practice
    from PIL import Image
    d = path
    Image.new("L", (90, 60), 100).save(d + "/grey.png")
    Image.new("LA", (90, 60), (100, 128)).save(d + "/grey-alpha.png")
    Image.new("I;16", (90, 60), 40000).save(d + "/grey16.png")
    Image.new("1", (90, 60), 1).save(d + "/bilevel.tif")
    Image.new("1", (90, 60), 1).save(d + "/bilevel.bmp")
    Image.new("CMYK", (90, 60), (0, 255, 255, 0)).save(d + "/cmyk.jpg")
    Image.new("L", (90, 60), 100).save(d + "/grey.jpg")
    p = Image.new("P", (90, 60), 1)
    p.putpalette([0, 0, 0, 200, 40, 30] + [0] * 762)
    p.save(d + "/palette.gif", transparency=0)
    p.save(d + "/palette.bmp")
    for fmt, name in (("TGA", "targa.png"), ("PPM", "pixmap.png"), ("WEBP", "webp.png")):
        Image.new("RGB", (90, 60), (200, 40, 30)).save(d + "/" + name, fmt)
elif cmd == "at":  # at PATH X Y: "R,G,B" of one pixel
    from PIL import Image
    im = Image.open(path).convert("RGB")
    print("%d,%d,%d" % im.getpixel((int(sys.argv[3]), int(sys.argv[4]))))
elif cmd == "probe":
    from PIL import Image
    im = Image.open(path)
    im.load()
    c = im.convert("RGBA").getpixel((im.size[0] // 2, im.size[1] // 2))
    print("%s %dx%d %d,%d,%d,%d" % ((im.format, im.size[0], im.size[1]) + tuple(c)))
elif cmd == "crafted":
    kind = sys.argv[3]
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    if kind == "png":   # 30000 x 30000 promised, one tiny compressed row given
        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 30000, 30000, 8, 2, 0, 0, 0))
        data += chunk(b"IDAT", zlib.compress(b"\0" * 90001)) + chunk(b"IEND", b"")
    elif kind == "gif":  # a 9000 x 9000 frame made of one pixel
        data = b"GIF89a" + struct.pack("<HH", 9000, 9000) + b"\x80\0\0" + b"\0\0\0\xff\xff\xff"
        data += b"," + struct.pack("<HHHH", 0, 0, 9000, 9000) + b"\0" + b"\x02\x02\x44\x01\0" + b";"
    elif kind == "bmp":  # 100000 x 100000 at 24 bits
        data = b"BM" + struct.pack("<IHHI", 0, 0, 0, 54)
        data += struct.pack("<IiiHHIIiiII", 40, 100000, 100000, 1, 24, 0, 0, 0, 0, 0, 0) + b"\0" * 64
    open(path, "wb").write(data)
)PY";

// Runs the system's Python (the one Debian's imaging library belongs to) on the script above.
std::string python(const std::vector<std::string>& args) {
  // Returns what the script printed, without trailing newlines. The result is empty if the pipe or
  // the spawn fails. The exit status is not reported, so callers judge by the text or by the file
  // that should exist.
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe, and it drops the read end,
  // which belongs to the parent.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> all = {"/usr/bin/python3", "-c", kPictures};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings held by "all", so that vector must stay unchanged until the
  // spawn is done. posix_spawn needs the closing null pointer to find the end of the list.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its own write end before reading. While any write end is open, read
  // would wait for more instead of reporting the end of the output.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // After a failed spawn there is no child to wait for, so this return must come before waitpid.
  if (rc != 0) return {};
  int status = 0;
  // Waiting comes after the pipe has been drained. The other way round, a child with more output
  // than the pipe can hold would block on writing while the parent blocked here.
  waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The colour is a list of numbers with single spaces between them: three give an RGB picture, four
// add alpha. Missing parent directories are created, which names such as "sub/deeper/k.jpg" rely
// on. A failed assertion here leaves only this helper; the calling test is marked as failed but
// goes on.
void makePicture(const std::string& path, const std::string& format, int w, int h,
                 const std::string& colour = "200 40 30") {
  std::vector<std::string> args = {"make", path, format, std::to_string(w), std::to_string(h)};
  // Splits the colour into separate arguments. For "0 0 255 128" the pieces begin at 0, 2, 4 and
  // 8; the last has no space after it, so its end is set to the length, 11, and start becomes 12,
  // which ends the loop.
  size_t start = 0;
  while (start < colour.size()) {
    size_t end = colour.find(' ', start);
    if (end == std::string::npos) end = colour.size();
    args.push_back(colour.substr(start, end - start));
    start = end + 1;
  }
  fs::create_directories(fs::path(path).parent_path());
  python(args);
  ASSERT_TRUE(fs::exists(path)) << "could not draw " << path;
}

// What the script's probe command says about a picture. If it could not be read, format and size
// stay empty, so a comparison with "64x64" fails.
struct Probe {
  std::string format;
  std::string size;
  int r = -1, g = -1, b = -1, a = -1;
};

Probe probe(const std::string& path) {
  Probe p;
  std::string text = python({"probe", path});
  // For "PNG 64x64 200,40,30,255" the spaces are at 3 and 9, which gives the format from 0 to 2
  // and the size from 4 to 8. With empty text both searches find nothing and the default Probe is
  // returned.
  size_t s1 = text.find(' '), s2 = text.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return p;
  p.format = text.substr(0, s1);
  p.size = text.substr(s1 + 1, s2 - s1 - 1);
  std::sscanf(text.c_str() + s2 + 1, "%d,%d,%d,%d", &p.r, &p.g, &p.b, &p.a);
  return p;
}

// Lower-case hexadecimal MD5 of the bytes, 32 characters long. The high half of each byte goes
// first, so the byte 0x0a becomes "0a".
std::string md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[d[i] >> 4];
    hex += digits[d[i] & 15];
  }
  return hex;
}

// Everything from the last dot on, dot included and case kept: "IMG_1.JPG" gives ".JPG". The name
// ".png" gives ".png" here, whereas std::filesystem would call it a name without an extension.
std::string extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The hash covers the full path, so files of the same name in different directories get different
// cache names. The extension is taken from the last component alone, so that a dot in a directory
// name cannot be mistaken for one.
std::string cacheName(const std::string& realPath) {
  return kPrefix + md5Hex(realPath) + extension(fs::path(realPath).filename().string());
}

// A query component as the listing escapes it: unreserved bytes stay, space becomes "+".
std::string escapeQuery(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and because
  // "%02X" would print a negative char as eight digits instead of two.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for the percent sign, two digits and the closing zero. A plus in a name becomes
      // "%2B", since a bare one would be read back as a space; "x+y.png" is sent as "x%2By.png".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Takes the path as the browser sees it, with its leading slash: "/a.png" becomes
// "/tavu/preview?file=%2Fa.png".
std::string previewTarget(const std::string& virtualPath) {
  return "/tavu/preview?file=" + escapeQuery(virtualPath);
}

// For a share's directory this is the name it goes by in virtual paths. The path must not end in a
// slash, or the result would be empty.
std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// Every name in the cache directory that carries the cache prefix.
std::vector<std::string> cacheEntries(const TempDir& cache) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache.path())) {
    std::string n = e.path().filename().string();
    if (n.starts_with(kPrefix)) names.push_back(n);
  }
  // A directory is read in no particular order, so the names are sorted to let tests compare the
  // result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Which of the imaging library's operations (such as "gifload_source") this machine's build
// has: the library the thumbnail helper loads, asked in a child process so that the test
// itself never starts the library's threads. A format that a Debian build leaves out then
// shows as a case not tried, named in the output, rather than as a wrong answer.
std::map<std::string, bool> imagingOffers(const std::vector<std::string>& nicks) {
  std::map<std::string, bool> offered;
  int fds[2];
  if (::pipe(fds) != 0) return offered;
  // If the fork fails, pid is -1 and the parent's path still works: once its write end is closed
  // the read ends at once, and each operation counts as not offered.
  pid_t pid = ::fork();
  // The child answers through the pipe and leaves by _exit, which runs no exit handlers and does
  // not flush output buffers copied from the test a second time.
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    if (void* h = ::dlopen("libvips.so.42", RTLD_NOW | RTLD_LOCAL)) {
      // The library is loaded at run time, so the signatures are spelled out by hand. vips_init
      // returns 0 on success, and vips_type_find returns 0 for a name it does not know.
      auto init = reinterpret_cast<int (*)(const char*)>(::dlsym(h, "vips_init"));
      auto find = reinterpret_cast<unsigned long (*)(const char*, const char*)>(
          ::dlsym(h, "vips_type_find"));
      if (init && find && init("tavu-test") == 0)
        for (const std::string& n : nicks) answer += find("VipsOperation", n.c_str()) ? '1' : '0';
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  // The answer has one digit per name, in the order asked: "10" for two names means the first is
  // there and the second is not. If the library could not be loaded or started, the answer is
  // empty and each name is set to false.
  for (size_t i = 0; i < nicks.size(); ++i) offered[nicks[i]] = i < got.size() && got[i] == '1';
  return offered;
}

TEST(Preview, ThumbnailsInTheFormatOfTheirExtension) {
  TempDir share, cache;
  struct Case {
    std::string name, drawnAs, format;  // file name, what it really holds, the thumbnail
  };
  // Where name and contents disagree, the contents decide how the picture is decoded and the
  // extension decides how the thumbnail is encoded: "png inside.jpg" has to come out as a JPEG.
  const std::vector<Case> cases = {
      {"a.jpg", "JPEG", "JPEG"},
      {"b.jpeg", "JPEG", "JPEG"},
      {"c.png", "PNG", "PNG"},
      {"d.gif", "GIF", "GIF"},
      {"e.tif", "TIFF", "TIFF"},
      {"f.tiff", "TIFF", "TIFF"},
      {"g.bmp", "BMP", "BMP"},
      {"IMG_1.JPG", "JPEG", "JPEG"},
      {"Shot.PnG", "PNG", "PNG"},
      {"png inside.jpg", "PNG", "JPEG"},
      {"jpeg inside.gif", "JPEG", "GIF"},
      {"bmp inside.png", "BMP", "PNG"},
      {"tiff inside.bmp", "TIFF", "BMP"},
      {"gif inside.tiff", "GIF", "TIFF"},
      {"x+y.png", "PNG", "PNG"},
      {"sub/deeper/k.jpg", "JPEG", "JPEG"},
  };
  // Wide pictures: the thumbnail is squeezed to a square, never cropped or bordered.
  for (const Case& c : cases) makePicture(share.file(c.name), c.drawnAs, 300, 100);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  // BMP is the server's own; the others need the library's loader and saver.
  const std::map<std::string, std::string> nickOf = {
      {"JPEG", "jpeg"}, {"PNG", "png"}, {"GIF", "gif"}, {"TIFF", "tiff"}};
  // Two operations per format, one to decode and one to encode, such as "jpegload_source" and
  // "jpegsave_buffer".
  std::vector<std::string> nicks;
  for (const auto& [format, nick] : nickOf) {
    nicks.push_back(nick + "load_source");
    nicks.push_back(nick + "save_buffer");
  }
  std::map<std::string, bool> offered = imagingOffers(nicks);
  // True for a format that is not in nickOf, which here means BMP, since it does not depend on the
  // library.
  auto has = [&](const std::string& format, const char* what) {
    auto it = nickOf.find(format);
    return it == nickOf.end() || offered[it->second + what];
  };
  // Without JPEG and PNG there is nothing to judge the feature by.
  ASSERT_TRUE(has("JPEG", "load_source") && has("PNG", "load_source") &&
              has("JPEG", "save_buffer") && has("PNG", "save_buffer"))
      << "the imaging library offers neither JPEG nor PNG";
  std::string untried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loader follows from what the file holds and the saver from its name. "gif inside.tiff"
    // therefore needs the GIF loader and the TIFF saver.
    if (!has(c.drawnAs, "load_source") || !has(c.format, "save_buffer")) {
      untried += " " + c.name;
      continue;
    }
    const std::string real = share.file(c.name);
    // The request comes before any look at the cache, because it is what makes the file. The path
    // carries the share's own name first.
    HttpReply r = request(s.port(), "GET", previewTarget("/" + base(share.path()) + "/" + c.name));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string cached = cache.file(cacheName(real));
    ASSERT_TRUE(fs::exists(cached));
    // The reply must be the cache file byte for byte, so probing the file also tells what the
    // browser received.
    EXPECT_EQ(readFile(cached), r.body);
    Probe p = probe(cached);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.size, "64x64");
    // The colour survives scaling and every encoder (GIF and JPEG only approximately).
    EXPECT_NEAR(p.r, 200, 6);
    EXPECT_NEAR(p.g, 40, 6);
    EXPECT_NEAR(p.b, 30, 6);
    EXPECT_TRUE(r.header("last-modified").has_value());
  }
  if (!untried.empty())
    std::cout << "not tried, this machine's imaging library lacks a loader or saver:" << untried
              << "\n";
  const std::string contentTypes[][2] = {
      {"a.jpg", "image/jpeg"}, {"c.png", "image/png"}, {"d.gif", "image/gif"}};
  for (const auto& [name, type] : contentTypes) {
    HttpReply r = request(s.port(), "GET", previewTarget("/" + base(share.path()) + "/" + name));
    EXPECT_EQ(r.header("content-type").value_or(""), type) << name;
  }
  // The single-directory form without the share's name reaches the same file and cache.
  HttpReply plain = request(s.port(), "GET", previewTarget("/c.png"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, readFile(cache.file(cacheName(share.file("c.png")))));
  // Nothing but finished cache files is left behind.
  for (const std::string& n : cacheEntries(cache)) EXPECT_EQ(n.find(".part"), std::string::npos);
}

TEST(Preview, TransparencySmallPicturesAndExtremeShapes) {
  TempDir share, cache;
  // Four numbers, so this picture has an alpha channel. The others are drawn without one and must
  // come out fully opaque.
  makePicture(share.file("glass.png"), "PNG", 40, 30, "0 0 255 128");
  makePicture(share.file("dot.gif"), "GIF", 1, 1);
  makePicture(share.file("tall.jpg"), "JPEG", 20, 3000);
  makePicture(share.file("wide.bmp"), "BMP", 3000, 7);
  // One line high or one column wide: too thin to be scaled down while decoding.
  makePicture(share.file("strip.jpg"), "JPEG", 4000, 1);
  makePicture(share.file("column.jpg"), "JPEG", 1, 4000);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string name;
    int r, g, b, a;
  };
  const std::vector<Case> cases = {
      {"glass.png", 0, 0, 255, 128},     // half transparent
      {"dot.gif", 200, 40, 30, 255},     // one pixel
      {"tall.jpg", 200, 40, 30, 255},    // 150 times as high as wide
      {"wide.bmp", 200, 40, 30, 255},    // over 400 times as wide as high
      {"strip.jpg", 200, 40, 30, 255},   // one line high
      {"column.jpg", 200, 40, 30, 255},  // one column wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = request(s.port(), "GET", previewTarget("/" + c.name));
    ASSERT_EQ(r.status, 200);
    Probe p = probe(cache.file(cacheName(share.file(c.name))));
    EXPECT_EQ(p.size, "64x64");
    EXPECT_NEAR(p.r, c.r, 6);
    EXPECT_NEAR(p.g, c.g, 6);
    EXPECT_NEAR(p.b, c.b, 6);
    EXPECT_NEAR(p.a, c.a, 2);
  }
}

TEST(Preview, EveryPixelLayoutBecomesAThumbnail) {
  TempDir share, cache;
  python({"modes", share.path()});
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string name;
    int r, g, b, a;  // -1: any
  };
  // Expected values follow from how the script draws the files. The 16-bit grey 40000 of 65535 is
  // about 156 of 255. In palette.gif colour 0 is marked transparent, but each pixel uses colour 1,
  // so the thumbnail must be opaque.
  const std::vector<Case> cases = {
      {"grey.png", 100, 100, 100, 255},    {"grey-alpha.png", 100, 100, 100, 128},
      {"grey16.png", 156, 156, 156, 255},  {"bilevel.tif", 255, 255, 255, 255},
      {"bilevel.bmp", 255, 255, 255, 255}, {"cmyk.jpg", -1, -1, -1, 255},
      {"grey.jpg", 100, 100, 100, 255},    {"palette.gif", 200, 40, 30, 255},
      {"palette.bmp", 200, 40, 30, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = request(s.port(), "GET", previewTarget("/" + c.name));
    ASSERT_EQ(r.status, 200);
    Probe p = probe(cache.file(cacheName(share.file(c.name))));
    EXPECT_EQ(p.size, "64x64");
    // A negative red switches off the check of all three colours. Only the CMYK photo uses this;
    // its exact shade depends on the conversion, so it gets wider bounds after the loop.
    if (c.r >= 0) {
      EXPECT_NEAR(p.r, c.r, 4);
      EXPECT_NEAR(p.g, c.g, 4);
      EXPECT_NEAR(p.b, c.b, 4);
    }
    EXPECT_NEAR(p.a, c.a, 2);
  }
  // A red CMYK photo stays red.
  Probe cmyk = probe(cache.file(cacheName(share.file("cmyk.jpg"))));
  EXPECT_GT(cmyk.r, 150);
  EXPECT_LT(cmyk.g, 100);
  EXPECT_LT(cmyk.b, 100);
  // Formats outside the decoders this server trusts get no thumbnail, whatever their name.
  for (const char* name : {"targa.png", "pixmap.png", "webp.png"}) {
    EXPECT_EQ(request(s.port(), "GET", previewTarget(std::string("/") + name)).status, 404) << name;
  }
  // One file for each of the nine cases, so the three refused pictures have left nothing in the
  // cache.
  EXPECT_EQ(cacheEntries(cache).size(), cases.size());
}

TEST(Preview, PhotosTakenSidewaysAreShownUpright) {
  TempDir share, cache;
  // Both files hold the same pixels, red left and blue right, and differ only in the orientation
  // recorded in their EXIF data.
  python({"halves", share.file("upright.jpg"), "1"});
  python({"halves", share.file("turned.jpg"), "6"});  // to be turned a quarter clockwise
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string name, x, y, colour;
  };
  // Red stays left when upright; turned, the red half is on top.
  const std::vector<Case> cases = {
      {"upright.jpg", "8", "32", "r"},
      {"upright.jpg", "56", "32", "b"},
      {"turned.jpg", "32", "8", "r"},
      {"turned.jpg", "32", "56", "b"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(request(s.port(), "GET", previewTarget("/" + c.name)).status, 200);
    std::string rgb = python({"at", cache.file(cacheName(share.file(c.name))), c.x, c.y});
    int r = -1, g = -1, b = -1;
    std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g, &b);
    SCOPED_TRACE(c.name + " at " + c.x + "," + c.y + ": " + rgb);
    // Comparing two truth values checks both ways: a point meant to be red must pass the red test
    // and fail the blue one. If the pixel could not be read, all values stay -1 and the expected
    // colour is missed.
    EXPECT_EQ(r > 200 && b < 60, c.colour == "r");
    EXPECT_EQ(b > 200 && r < 60, c.colour == "b");
  }
}

TEST(Preview, NoThumbnailIs404EveryTimeAndLeavesNoFile) {
  TempDir share, cache;
  makePicture(share.file("whole.png"), "PNG", 200, 200);
  makePicture(share.file("whole.jpg"), "JPEG", 400, 300);
  // The whole pictures are kept in memory only to cut damaged copies from them.
  const std::string png = readFile(share.file("whole.png"));
  const std::string jpg = readFile(share.file("whole.jpg"));
  share.write("broken.png", "\x89PNG\r\n\x1a\nthis is no picture at all");
  share.write("cut.png", png.substr(0, png.size() / 2));
  share.write("cut.jpg", jpg.substr(0, jpg.size() / 2));
  share.write("text.png", "hello");
  share.write("empty.gif", "");
  share.mkdir("folder.jpg");
  share.write("picture.webp", png);  // decodes, but no encoder for the extension
  share.write("no-extension", png);  // the cache name has no extension at all
  // Ten bytes: the eight of the PNG signature and the first two of the next chunk's length.
  share.write(".png", png.substr(0, 10));
  for (const char* kind : {"png", "gif", "bmp"}) {
    python({"crafted", share.file(std::string("huge.") + kind), kind});
  }
  // The good originals must go before the server starts. The background pass would otherwise make
  // thumbnails of them, and the cache is expected to stay empty.
  fs::remove(share.file("whole.png"));
  fs::remove(share.file("whole.jpg"));
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang. The 404 has
  // to come without waiting for a writer.
  ASSERT_EQ(mkfifo(share.file("pipe.png").c_str(), 0644), 0);

  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  for (const char* name :
       {"broken.png", "cut.png", "cut.jpg", "text.png", "empty.gif", "folder.jpg", "picture.webp",
        "no-extension", ".png", "huge.png", "huge.gif", "huge.bmp", "pipe.png", "missing.jpg"}) {
    // The second attempt shows that a failure leaves nothing behind that would change the next
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpReply r = request(s.port(), "GET", previewTarget("/" + std::string(name)));
      EXPECT_EQ(r.status, 404) << name;
      EXPECT_EQ(r.body, kNotFound) << name;
    }
  }
  EXPECT_EQ(cacheEntries(cache), std::vector<std::string>{});
  // The server is still there and still makes thumbnails.
  makePicture(share.file("fine.png"), "PNG", 10, 10);
  EXPECT_EQ(request(s.port(), "GET", previewTarget("/fine.png")).status, 200);
}

TEST(Preview, PathsThatMapToNothingAreForbidden) {
  TempDir one, two, cache;
  makePicture(one.file("a.png"), "PNG", 10, 10);
  makePicture(two.file("b.png"), "PNG", 10, 10);
  TavuServer s({"--path=" + one.path() + "|" + two.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // With two directories shared, the first component of a virtual path names the share.
  const std::string first = "/" + base(one.path());
  // A path that leads to no share gets 403, while a missing file inside a share gets 404. Stepping
  // from one share to the other with ".." is refused although the file exists, and a backslash is
  // accepted as a separator. An empty body means that the body is not compared.
  const std::vector<Case> cases = {
      {"file=" + escapeQuery("/elsewhere/a.png"), 403, kForbidden},
      {"file=" + escapeQuery("/"), 403, kForbidden},
      {"file=", 403, kForbidden},
      {"", 403, kForbidden},
      {"file=" + escapeQuery(first + "/../" + base(two.path()) + "/b.png"), 403, kForbidden},
      {"file=" + escapeQuery(first + "/../../etc/passwd"), 403, kForbidden},
      {"file=" + escapeQuery(first + "/a.png"), 200, ""},
      {"file=" + escapeQuery("/" + base(two.path()) + "\\b.png"), 200, ""},
      {"file=" + escapeQuery(first + "/missing.png"), 404, kNotFound},
  };
  for (const Case& c : cases) {
    HttpReply r = request(s.port(), "GET", "/tavu/preview?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.query;
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.query;
    }
  }
}

TEST(Preview, CacheFilesAreServedAsStaticFiles) {
  TempDir share, cache;
  makePicture(share.file("a.png"), "PNG", 100, 100);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  HttpReply first = request(s.port(), "GET", previewTarget("/a.png"));
  ASSERT_EQ(first.status, 200);
  const std::string modified = first.header("last-modified").value_or("");
  ASSERT_FALSE(modified.empty());
  HttpReply same =
      request(s.port(), "GET", previewTarget("/a.png"), {"If-Modified-Since: " + modified});
  EXPECT_EQ(same.status, 304);
  // Both ends of a byte range count, so 0-7 asks for eight bytes.
  HttpReply part = request(s.port(), "GET", previewTarget("/a.png"), {"Range: bytes=0-7"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, first.body.substr(0, 8));

  // A cache file is never checked against its picture: a changed picture keeps the old
  // thumbnail until the cache file goes.
  makePicture(share.file("a.png"), "PNG", 100, 100, "10 200 10");
  EXPECT_EQ(request(s.port(), "GET", previewTarget("/a.png")).body, first.body);
  fs::remove(cache.file(cacheName(share.file("a.png"))));
  HttpReply again = request(s.port(), "GET", previewTarget("/a.png"));
  EXPECT_NE(again.body, first.body);
  EXPECT_NEAR(probe(cache.file(cacheName(share.file("a.png")))).g, 200, 6);

  // A link put under a cache name by someone else is not followed.
  share.write("secret.txt", "not for the browser");
  // The picture itself is sound, so the 404 can only come from the link. The link has to be in
  // place before the first request, which would otherwise create a real file under that name.
  makePicture(share.file("b.png"), "PNG", 10, 10);
  fs::create_symlink(share.file("secret.txt"), cache.file(cacheName(share.file("b.png"))));
  HttpReply planted = request(s.port(), "GET", previewTarget("/b.png"));
  EXPECT_EQ(planted.status, 404);
  EXPECT_EQ(planted.body, kNotFound);
}

TEST(Preview, ConcurrentRequestsMakeOneFile) {
  TempDir share, cache;
  makePicture(share.file("big.jpg"), "JPEG", 3000, 2000);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  // The threads write straight into these elements, so the vector gets its full size first and
  // must not grow until the joins are done. Only after that are the replies read.
  std::vector<HttpReply> replies(12);
  std::vector<std::thread> threads;
  for (auto& r : replies) {
    threads.emplace_back([&r, &s] { r = request(s.port(), "GET", previewTarget("/big.jpg")); });
  }
  for (auto& t : threads) t.join();
  for (const HttpReply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, replies.front().body);
  }
  EXPECT_EQ(cacheEntries(cache), std::vector<std::string>{cacheName(share.file("big.jpg"))});
}

TEST(Preview, PreviewsOffKeepsTheEndpointAndStopsThePass) {
  TempDir share, cache, conf;
  makePicture(share.file("a.jpg"), "JPEG", 50, 50);
  makePicture(share.file("b.png"), "PNG", 50, 50);
  // The settings file has a temporary directory of its own, so it does not show up in the shared
  // listing.
  const std::string ini = conf.write("tavu.ini", "image.preview = false\n");
  TavuServer s({"--path=" + share.path(), "--file=" + ini}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  HttpReply listing = request(s.port(), "GET", "/tavu/files");
  EXPECT_NE(listing.body.find(R"("icon":"asset/icons/image.png")"), std::string::npos)
      << listing.body;
  EXPECT_EQ(listing.body.find("/tavu/preview"), std::string::npos) << listing.body;
  EXPECT_EQ(request(s.port(), "GET", previewTarget("/a.jpg")).status, 200);
  // Past the moment the first pass would have begun, nothing else was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  // a.jpg is there because it was asked for. b.png was never requested, so its thumbnail could
  // only have come from the pass.
  EXPECT_EQ(cacheEntries(cache), std::vector<std::string>{cacheName(share.file("a.jpg"))});
}

TEST(Preview, BackgroundPassMakesAndCleansUp) {
  TempDir share, cache;
  makePicture(share.file("a.jpg"), "JPEG", 80, 60);
  makePicture(share.file("sub/b.png"), "PNG", 80, 60);
  makePicture(share.file("C.JPG"), "JPEG", 80, 60);  // upper case: left for a request
  makePicture(share.file("d.bmp"), "BMP", 80, 60);   // not a pass extension
  const std::string stale = cache.write(kPrefix + "0123456789abcdef0123456789abcdef.jpg", "x");
  const std::string young = cache.write(kPrefix + "fedcba9876543210fedcba9876543210.png", "y");
  const std::string other = cache.write("unrelated.jpg", "z");
  // The age limit is 24 hours. The stale file is two minutes past it, and the young one has ten
  // minutes left, far more than the waits below can use up. The unrelated file is twice as old as
  // the limit but lacks the prefix. The times are set after writing, because writing would reset
  // them.
  const time_t now = std::time(nullptr);
  setMtime(stale, now - 24 * 3600 - 120);
  setMtime(young, now - 24 * 3600 + 600);
  setMtime(other, now - 48 * 3600);

  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", cache.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string a = cache.file(cacheName(share.file("a.jpg")));
  const std::string b = cache.file(cacheName(share.file("sub/b.png")));
  EXPECT_FALSE(fs::exists(a));  // the pass waits a few seconds after start
  EXPECT_TRUE(eventually([&] { return fs::exists(a); }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return fs::exists(b); }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }, std::chrono::seconds(20)));
  // Checked only after the stale file has gone, when the clean-up is known to have been at work.
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(cache.file(cacheName(share.file("C.JPG")))));
  EXPECT_FALSE(fs::exists(cache.file(cacheName(share.file("d.bmp")))));
  EXPECT_EQ(probe(a).format, "JPEG");
  EXPECT_EQ(probe(b).format, "PNG");
}

}  // namespace
