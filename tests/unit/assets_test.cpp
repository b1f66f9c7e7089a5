/*
 * Checks a store of web files looked up by slash-separated names, and the step from a request path
 * to such a name. AssetGzip hands out a stored stream, bindataRead unpacks one, Asset gives the
 * unpacked content and AssetDir the names directly below a directory. On top of these,
 * assetNameFor maps a URL path into the "asset" tree and openAsset tells files, directories and
 * misses apart. File names and counts are pinned, so adding or removing an asset means updating
 * the expectations here.
 */
#include "web/assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "web/asset_route.h"

namespace {

using namespace tavu;

// Lets the directory tests compare entries without depending on the order in which AssetDir
// returns them.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Packs the input as one complete gzip member in a single deflate call, which works because the
// output buffer is sized for the worst case beforehand.
std::string gzipOf(const std::string& in) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  // The window bits 31 are 15 for a 32 KB window plus 16, which selects a gzip header and trailer
  // instead of the zlib ones.
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound has to follow deflateInit2, since its answer depends on the settings chosen
  // there.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the oversized buffer to the bytes produced; without it the stream would carry trailing
  // zero bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Walks the tree through AssetDir and collects every file name it reaches.
void collect(const std::string& dir, std::vector<std::string>& files) {
  AssetNames names = AssetDir(dir);
  // ASSERT_TRUE needs a function returning void, hence the output parameter. On failure it leaves
  // only this level of the recursion, and the callers go on.
  ASSERT_TRUE(names.ok()) << dir << ": " << names.error;
  for (const std::string& n : names.names) {
    // The root is the empty name and must not add a slash, because names with a leading slash are
    // not found.
    std::string full = dir.empty() ? n : dir + "/" + n;
    // Asset fails on a directory, so a failed lookup means descending. A name that is neither file
    // nor directory then trips the assertion above.
    if (Asset(full).ok())
      files.push_back(full);
    else
      collect(full, files);
  }
}

TEST(Assets, TheTreeHoldsExactlyTheFiftyThreeFiles) {
  std::vector<std::string> files;
  collect("", files);
  EXPECT_EQ(files.size(), 53u);
  std::set<std::string> unique(files.begin(), files.end());
  // A file reached twice would raise the count while a missing one lowers it; comparing with the
  // set rules out such a balance.
  EXPECT_EQ(unique.size(), files.size());
  for (const char* must :
       {"asset/index.html", "asset/filelist.html", "asset/contact.html", "asset/donate.html",
        "asset/api.html", "asset/share.html", "asset/share_password.html", "asset/js/tavu.min.js",
        "asset/js/tus.min.js", "asset/css/tavu.min.css", "asset/js/viewer.min.js",
        "asset/css/viewer.min.css", "asset/js/jquery.min.js", "asset/js/jquery.min.1.11.3.js",
        "asset/bootstrap/fonts/glyphicons-halflings-regular.woff2",
        "asset/jquery-confirm/3.3.4/jquery-confirm.min.js", "asset/images/shadow_light.png",
        "asset/icons/folder.ico", "asset/icons/unknown.png"})
    EXPECT_TRUE(unique.count(must)) << must;
}

// Expected entries must be written in byte order, because the result is sorted before the
// comparison: "ie-emulation..." precedes "ie10..." as "-" (0x2D) is below "1" (0x31).
TEST(Assets, DirectoryEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"", {"asset"}},
      {"asset",
       {"api.html", "bootstrap", "contact.html", "css", "donate.html", "filelist.html", "icons",
        "images", "index.html", "jquery-confirm", "js", "share.html", "share_password.html"}},
      {"asset/bootstrap", {"3.3.7", "fonts"}},
      {"asset\\bootstrap\\3.3.7", {"bootstrap.min.css", "bootstrap.min.js"}},
      {"asset/css", {"ie10-viewport-bug-workaround.css", "tavu.min.css", "viewer.min.css"}},
      {"asset/images", {"alipayqr.png", "logo.ico", "shadow_light.png", "wechatqr.png"}},
      {"asset/js",
       {"clipboard.min.js", "cookies.js", "html5shiv.js", "ie-emulation-modes-warning.js",
        "ie10-viewport-bug-workaround.js", "jquery.min.1.11.3.js", "jquery.min.js", "qrcode.min.js",
        "respond.js", "share.min.js", "tavu.min.js", "tus.min.js", "viewer.min.js"}},
  };
  for (const Case& c : cases) {
    AssetNames got = AssetDir(c.name);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error;
    EXPECT_EQ(sorted(got.names), c.entries) << c.name;
  }
  EXPECT_EQ(AssetDir("asset/icons").names.size(), 17u);
}

// Lookups are exact: letter case, a trailing slash, a leading slash or a "." segment each cause a
// miss. The message repeats the name as the caller wrote it, backslashes included.
TEST(Assets, LookupFailures) {
  struct Case {
    std::string name;
    bool dir;  // AssetDir rather than Asset
    std::string error;
  };
  const std::vector<Case> cases = {
      {"asset/JS/jquery.min.js", false, "Asset asset/JS/jquery.min.js not found"},
      {"asset/js/", false, "Asset asset/js/ not found"},
      {"/asset/index.html", false, "Asset /asset/index.html not found"},
      {"asset/./index.html", false, "Asset asset/./index.html not found"},
      {"asset/js", false, "Asset asset/js not found"},
      {"asset/index.html", true, "Asset asset/index.html not found"},
      {"asset/", true, "Asset asset/ not found"},
      {"asset/Js", true, "Asset asset/Js not found"},
      {"nothing", true, "Asset nothing not found"},
      {"asset\\nope", true, "Asset asset\\nope not found"},
  };
  for (const Case& c : cases) {
    std::string error = c.dir ? AssetDir(c.name).error : Asset(c.name).error;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(Assets, BackslashesNameTheSameFile) {
  AssetContent a = Asset("asset\\icons\\folder.ico");
  AssetContent b = Asset("asset/icons/folder.ico");
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.bytes, b.bytes);
  // An icon file: reserved 0, type 1.
  ASSERT_GE(a.bytes.size(), 6u);
  // The length 4 is required, since a string built from the bare literal would stop at its first
  // zero byte and be empty.
  EXPECT_EQ(a.bytes.substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(Assets, StoredStreamIsTheContentGzipped) {
  auto gz = AssetGzip("asset/js/cookies.js");
  ASSERT_TRUE(gz);
  AssetLoad load = bindataRead(*gz, "asset/js/cookies.js");
  ASSERT_TRUE(load.value) << load.error;
  EXPECT_EQ(load.value->bytes, Asset("asset/js/cookies.js").bytes);
  EXPECT_NE(load.value->bytes.find("function setCookie"), std::string::npos);
  EXPECT_FALSE(AssetGzip("asset/js/Cookies.js"));
}

// The name "x\"y" contains a quote to show that error messages escape it.
TEST(Assets, DecompressionErrors) {
  std::string good = gzipOf("hello world");
  struct Case {
    std::string stream;
    std::string error;  // empty: decodes to "hello world" (or twice that)
  };
  const std::vector<Case> cases = {
      {good, ""},
      {good + good, ""},  // concatenated members read as one stream
      {"", "Read \"x\\\"y\": EOF"},
      {"plain text, not gzip", "Read \"x\\\"y\": gzip: invalid header"},
      {good.substr(0, good.size() - 6), "Read \"x\\\"y\": unexpected EOF"},
  };
  for (const Case& c : cases) {
    AssetLoad load = bindataRead(c.stream, "x\"y");
    if (c.error.empty()) {
      ASSERT_TRUE(load.value) << load.error;
      // Comparing only the first 11 bytes lets one check cover both the single stream and the
      // doubled one.
      EXPECT_EQ(load.value->bytes.substr(0, 11), "hello world");
    } else {
      EXPECT_FALSE(load.value);
      EXPECT_EQ(load.error, c.error);
    }
  }
  std::string badCrc = good;
  // A gzip trailer is four bytes of CRC-32 followed by four of length, so the fifth byte from the
  // end is the last of the CRC. Flipping bits there leaves data and length intact and provokes the
  // checksum error alone.
  badCrc[badCrc.size() - 5] ^= 0x55;
  AssetLoad crc = bindataRead(badCrc, "n");
  EXPECT_FALSE(crc.value);
  EXPECT_EQ(crc.error, "Read \"n\": gzip: invalid checksum");
}

// Dot segments are resolved before "asset" is put in front, and ".." at the top has no effect. For
// "/js/../../x" the first ".." removes js, the second finds nothing to remove, and the name is
// asset/x.
TEST(AssetRoute, NamesStayInsideTheStore) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/", "asset"},
      {"", "asset"},
      {"/js/tavu.min.js", "asset/js/tavu.min.js"},
      {"/js/", "asset/js"},
      {"/../index.html", "asset/index.html"},
      {"/../../../etc/passwd", "asset/etc/passwd"},
      {"/js/../../x", "asset/x"},
      {"//js//./cookies.js", "asset/js/cookies.js"},
  };
  for (const Case& c : cases) EXPECT_EQ(assetNameFor(c.path), c.name) << c.path;
}

TEST(AssetRoute, OpenGivesFilesDirectoriesAndMisses) {
  AssetNode file = openAsset("asset/donate.html");
  EXPECT_EQ(file.kind, AssetNode::File);
  EXPECT_NE(file.content.find("/asset/images/alipayqr.png"), std::string::npos);

  AssetNode dir = openAsset("asset");
  ASSERT_EQ(dir.kind, AssetNode::Directory);
  int dirs = 0;
  for (const auto& e : dir.entries) dirs += e.isDir;
  // Six of the 13 entries are directories: bootstrap, css, icons, images, jquery-confirm and js.
  // The other seven are HTML pages.
  EXPECT_EQ(dirs, 6);
  EXPECT_EQ(dir.entries.size(), 13u);

  EXPECT_EQ(openAsset("asset/missing.txt").kind, AssetNode::Missing);
}

}  // namespace
