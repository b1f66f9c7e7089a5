// How a real path resolves through links and which top path it reaches. The resolution must
// give what the C library's realpath() gives element by element (missing elements kept as
// written), for paths without links, with links anywhere on the way, and for the failures.
// The shortcut a listing takes when all names of a directory share one top path must agree
// with the top path of each name, for every way shares can lie in one another.
#include "access/resolved_top.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paths/mul_path_mgr.h"
#include "tavu_process.h"
#include "test_helpers.h"

using tavu::MulPathMgr;
using tavu::ResolvedTop;

namespace {

std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

}  // namespace

TEST(ResolvedTop, EntriesShareTopAgreesWithEachName) {
  tavutest::TempDir tmp;
  const std::string t = resolved(tmp.path());
  tmp.mkdir("data/sub/deeper");
  tmp.mkdir("data/inner/x");
  tmp.mkdir("other");
  const std::string data = t + "/data", inner = t + "/data/inner", other = t + "/other";

  struct Dir {
    std::string path;
    bool shared;      // all names share one top path
    std::string top;  // that top path
  };
  struct Case {
    std::vector<std::string> shares;
    std::vector<Dir> dirs;
  };
  const std::vector<Case> cases = {
      {{data},
       {{data, false, ""},
        {data + "/sub", true, "sub"},
        {data + "/sub/deeper", true, "sub"},
        {t, false, ""},
        {"/", false, ""}}},
      {{data, other},
       {{data, true, "data"},
        {data + "/sub", true, "data"},
        {other, true, "other"},
        {t, false, ""}}},
      // A share inside another: the first share that holds a path decides its top path, so
      // the parent's names share one only when the parent comes first.
      {{data, inner},
       {{data, true, "data"},
        {data + "/sub", true, "data"},
        {inner, true, "data"},
        {inner + "/x", true, "data"}}},
      {{inner, data}, {{data, false, ""}, {inner, true, "inner"}, {data + "/sub", true, "data"}}},
      {{"/"}, {{"/", false, ""}, {data, true, t.substr(1, t.find('/', 1) - 1)}}},
  };
  const std::vector<std::string> names = {"a", "inner", "sub", "x", "zz", "data"};
  for (const Case& c : cases) {
    MulPathMgr mgr;
    mgr.SubRootPaths = c.shares;
    const ResolvedTop r(mgr);
    for (const Dir& d : c.dirs) {
      std::optional<std::string> top;
      const bool shared = r.entriesShareTop(d.path, top);
      EXPECT_EQ(shared, d.shared) << d.path << " shares " << c.shares.size();
      if (!shared) continue;
      EXPECT_EQ(top, d.top) << d.path;
      for (const std::string& n : names) {
        const std::string child = d.path == "/" ? "/" + n : d.path + "/" + n;
        EXPECT_EQ(r.topOfResolved(child), top) << child;
      }
    }
  }
}

namespace {

using tavu::FinalLink;

// The resolution as realpath() defines it: the longest existing prefix resolved, the rest
// kept as written; nothing when the prefix fails for another reason than a missing element.
std::optional<std::string> reference(const std::string& real, FinalLink final) {
  std::string path = tavu::cleanPath(real);
  std::string tail;
  if (final == FinalLink::AsEntry && path != "/") {
    size_t cut = path.rfind('/');
    tail = path.substr(cut + 1);
    path.resize(cut == 0 ? 1 : cut);
  }
  for (;;) {
    errno = 0;
    std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
    if (r) {
      std::string out = r.get();
      if (tail.empty()) return out;
      if (out.back() != '/') out += '/';
      return out + tail;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || path == "/") return std::nullopt;
    size_t cut = path.rfind('/');
    std::string last = path.substr(cut + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    path.resize(cut == 0 ? 1 : cut);
  }
}

class ResolvedTopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory itself may lie behind a link (/tmp on some systems).
    std::unique_ptr<char, decltype(&::free)> r(::realpath(dir_.path().c_str(), nullptr), &::free);
    ASSERT_TRUE(r);
    root_ = r.get();
    dir_.mkdir("pub/sub");
    dir_.mkdir("secret/deep");
    dir_.write("pub/file.txt", "x");
    dir_.write("secret/deep/key.txt", "k");
    link("../secret", "pub/tosecret");
    link("deep/key.txt", "secret/keylink");
    link(root_ + "/pub/sub", "absdir");
    link("nowhere", "pub/dangling");
    link("loop2", "pub/loop1");
    link("loop1", "pub/loop2");
    link("file.txt", "pub/filelink");
  }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.file(rel).c_str()), 0) << rel;
  }

  tavutest::TempDir dir_;
  std::string root_;
};

TEST_F(ResolvedTopTest, ResolvesAsRealpathDoes) {
  const char* cases[] = {
      "",
      "/pub",
      "/pub/",
      "/pub//sub/./",
      "/pub/file.txt",
      "/pub/missing",
      "/pub/missing/more/deeper",
      "/pub/file.txt/below",  // a file used as a directory
      "/pub/tosecret",
      "/pub/tosecret/deep/key.txt",
      "/pub/tosecret/deep/missing/x",
      "/pub/tosecret/../file.txt",
      "/secret/keylink",
      "/absdir",
      "/absdir/new.txt",
      "/pub/dangling",
      "/pub/dangling/below",
      "/pub/loop1",
      "/pub/loop1/below",
      "/pub/filelink",
      "/pub/filelink/below",
      "/missing/pub/tosecret",
  };
  for (FinalLink final : {FinalLink::Follow, FinalLink::AsEntry}) {
    for (const char* rel : cases) {
      const std::string real = root_ + rel;
      EXPECT_EQ(ResolvedTop::resolve(real, final), reference(real, final))
          << real << (final == FinalLink::Follow ? " (follow)" : " (as entry)");
      // The stat comes along exactly for an entry that exists with no link on the way, and is
      // the entry's own.
      std::optional<struct stat> known;
      ResolvedTop::resolve(real, final, &known);
      const std::string clean = tavu::cleanPath(real);
      struct stat st {};
      const bool plain =
          final == FinalLink::Follow && ::stat(clean.c_str(), &st) == 0 && resolved(clean) == clean;
      ASSERT_EQ(known.has_value(), plain) << real;
      if (plain) {
        EXPECT_EQ(known->st_ino, st.st_ino) << real;
        EXPECT_EQ(known->st_dev, st.st_dev) << real;
        EXPECT_EQ(known->st_mode, st.st_mode) << real;
      }
    }
  }
  // Paths outside the temporary folder: the root and the system's own links.
  for (const char* abs : {"/", "/proc/self", "/proc/self/cwd", "/nonexistent/x"})
    EXPECT_EQ(ResolvedTop::resolve(abs, FinalLink::Follow), reference(abs, FinalLink::Follow))
        << abs;
  EXPECT_EQ(ResolvedTop::resolve("relative/path", FinalLink::Follow), std::nullopt);
  EXPECT_EQ(ResolvedTop::resolve(root_ + std::string("/pub\0x", 6), FinalLink::Follow),
            std::nullopt);
}

// Root searches every directory, so this needs a user whom permissions hold back.
using ResolvedTopUnprivileged = ResolvedTopTest;

TEST_F(ResolvedTopUnprivileged, UnreadableDirectoryStopsTheResolution) {
  TAVU_SKIP_AS_ROOT();
  dir_.mkdir("closed/inner");
  ASSERT_EQ(::chmod(dir_.file("closed").c_str(), 0), 0);
  const std::string real = root_ + "/closed/inner/x";
  EXPECT_EQ(ResolvedTop::resolve(real, FinalLink::Follow), reference(real, FinalLink::Follow));
  EXPECT_EQ(ResolvedTop::resolve(real, FinalLink::Follow), std::nullopt);
  ::chmod(dir_.file("closed").c_str(), 0755);
}

TEST_F(ResolvedTopTest, TopPathOfWhatALinkReaches) {
  ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({root_}));
  const ResolvedTop top(tavu::mulPathMgr());
  struct Case {
    const char* rel;
    FinalLink final;
    std::optional<std::string> want;
  } cases[] = {
      {"/pub/file.txt", FinalLink::Follow, "pub"},
      {"/pub/tosecret/deep/key.txt", FinalLink::Follow, "secret"},
      {"/pub/tosecret", FinalLink::Follow, "secret"},
      {"/pub/tosecret", FinalLink::AsEntry, "pub"},
      {"/absdir/new.txt", FinalLink::Follow, "pub"},
      {"/pub/missing/x", FinalLink::Follow, "pub"},
      {"", FinalLink::Follow, "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(top.topOf(root_ + c.rel, c.final), c.want) << c.rel;
  // Shares are resolved through a link of their own, and the table may change between uses.
  tavutest::TempDir other;
  ASSERT_EQ(::symlink(root_.c_str(), other.file("shared").c_str()), 0);
  ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({other.file("shared")}));
  const ResolvedTop viaLink(tavu::mulPathMgr());
  EXPECT_EQ(viaLink.topOf(other.file("shared") + "/pub/tosecret/deep", FinalLink::Follow),
            "secret");
  EXPECT_EQ(viaLink.topOfResolved(root_ + "/pub/file.txt"), "pub");
}

}  // namespace
