// How a real path resolves through links and which top path it reaches. The resolution must
// give what the C library's realpath() gives element by element (missing elements kept as
// written), for paths without links, with links anywhere on the way, and for the failures.
// The shortcut a listing takes when all names of a directory share one top path must agree
// with the top path of each name, for every way shares can lie in one another.
#include "access/resolved_top.h"

#include <fcntl.h>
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

#include "access/judged_place.h"
#include "fs/state_dir.h"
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

// A download's judgement opens the file for reading in the one open that judges it. Whatever
// it opens, it must judge exactly as the general resolution does, and it may open only a
// regular file reached without a link, outside the state folder; everything else (links
// anywhere on the way, directories, pipes, missing entries) is left to the general way.
void expectSameJudgement(const std::string& virt, bool opened, const std::string& content = {}) {
  const tavu::http::JudgedTarget general = tavu::judgeVirtualPath(virt, FinalLink::Follow);
  const tavu::http::JudgedTarget reading = tavu::judgeVirtualPathToRead(virt);
  EXPECT_EQ(reading.entryReadable, opened) << virt;
  EXPECT_FALSE(general.entryReadable) << virt;
  EXPECT_EQ(reading.path, general.path) << virt;
  EXPECT_EQ(reading.top, general.top) << virt;
  EXPECT_EQ(reading.real, general.real) << virt;
  EXPECT_EQ(reading.resolved, general.resolved) << virt;
  EXPECT_EQ(reading.reachError, general.reachError) << virt;
  EXPECT_EQ(reading.inStateDir, general.inStateDir) << virt;
  EXPECT_EQ(reading.holdsStateDir, general.holdsStateDir) << virt;
  EXPECT_EQ(reading.entry != nullptr, general.entry != nullptr) << virt;
  ASSERT_EQ(reading.realStat.has_value(), general.realStat.has_value()) << virt;
  if (general.realStat) {
    EXPECT_EQ(reading.realStat->st_ino, general.realStat->st_ino) << virt;
    EXPECT_EQ(reading.realStat->st_dev, general.realStat->st_dev) << virt;
    EXPECT_EQ(reading.realStat->st_mode, general.realStat->st_mode) << virt;
  }
  if (!opened || !reading.entry) return;
  const int fd = reading.entry->get();
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << virt;
  EXPECT_NE(flags & O_NONBLOCK, 0) << virt;
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << virt;
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), content) << virt;
}

TEST_F(ResolvedTopTest, OpeningToReadJudgesAsTheGeneralWay) {
  ASSERT_EQ(::mkfifo(dir_.file("pub/pipe").c_str(), 0644), 0);
  dir_.write("state/key", "secret key");
  dir_.write("pub/sub/deep.txt", "deep");
  link("sub", "pub/sublink");
  ASSERT_TRUE(tavu::fs::setStateDir(root_ + "/state"));
  struct Case {
    const char* virt;
    bool opened;
    const char* content;
  } cases[] = {
      {"/pub/file.txt", true, "x"},
      {"/pub/sub/deep.txt", true, "deep"},
      {"/pub//sub/./deep.txt", true, "deep"},
      {"/pub/filelink", false, ""},               // a link as the last element
      {"/pub/sublink/deep.txt", false, ""},       // a link in the middle
      {"/pub/tosecret/deep/key.txt", false, ""},  // into another top path
      {"/secret/keylink", false, ""},
      {"/pub/sub", false, ""},
      {"/pub/pipe", false, ""},  // opened without waiting, and not kept
      {"/pub/missing", false, ""},
      {"/pub/file.txt/below", false, ""},
      {"/pub/dangling", false, ""},
      {"/pub/loop1", false, ""},
      {"/state/key", false, ""},  // the state folder's own file
      {"/state", false, ""},
      {"/", false, ""},
      {"", false, ""},
  };
  ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({root_}));
  for (const Case& c : cases) expectSameJudgement(c.virt, c.opened, c.content);
  // With several shares the first element names the share.
  ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({root_ + "/pub", root_ + "/secret"}));
  expectSameJudgement("/pub/file.txt", true, "x");
  expectSameJudgement("/pub/sub/deep.txt", true, "deep");
  expectSameJudgement("/secret/deep/key.txt", true, "k");
  expectSameJudgement("/secret/keylink", false);
  expectSameJudgement("/pub", false);
  // A share configured through a link is judged the general way, which follows the link.
  tavutest::TempDir other;
  ASSERT_EQ(::symlink(root_.c_str(), other.file("shared").c_str()), 0);
  ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({other.file("shared")}));
  expectSameJudgement("/pub/file.txt", false);
  expectSameJudgement("/pub/filelink", false);
  tavu::fs::clearStateDir();
}

// Opening some devices acts (a tape rewinds, a watchdog starts): a device is never opened
// to be judged, it is judged the general way (and refused by the download).
TEST_F(ResolvedTopTest, OpeningToReadOpensNoDevice) {
  ASSERT_TRUE(tavu::mulPathMgr().initMulPathMgr({"/"}));
  int checked = 0;
  for (const char* p : {"/dev/null", "/dev/zero", "/dev/tty"}) {
    struct stat st {};
    if (::lstat(p, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    expectSameJudgement(p, false);
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no device files in /dev here";
}

}  // namespace
