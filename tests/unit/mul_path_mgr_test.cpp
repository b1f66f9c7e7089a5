/*
 * Checks the path helpers and the mapping from virtual paths to real directories. MulPathMgr keeps
 * its directories in SubRootPaths: initMulPathMgr fills it from directories that exist, while the
 * mapping tests set it directly and need nothing on disk. With one directory a virtual path starts
 * inside it; with several, its first element picks the directory by base name. An empty result
 * means the path is refused. The faster functions are also compared with plain reference versions
 * over every short text built from a few pieces.
 */
#include "paths/mul_path_mgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tavu_process.h"

namespace tavu {
namespace {

using Paths = std::vector<std::string>;

TEST(PathHelpers, CleanPathAndBaseName) {
  // A ".." that would climb above the start is dropped from a rooted path and kept in a relative
  // one, as /../x and a/../../b show.
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"a/b/..", "a"},
      {"/srv/docs/../../etc", "/etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;

  EXPECT_EQ(baseName("/srv/docs"), "docs");
  EXPECT_EQ(baseName("/srv/docs/"), "docs");
  EXPECT_EQ(baseName("/"), "/");
}

// The element-list form of the lexical clean, as a reference for the one-pass version.
std::string cleanByElements(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> elems;
  // How many ".." stand at the front of `elems`. A later ".." must not remove these, so an element
  // is popped just when there are more than this.
  size_t dotdots = 0;
  size_t start = 0;
  for (;;) {
    // The last element has no slash behind it; taking the smaller value turns "not found" into the
    // end of the text.
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view e = p.substr(start, end - start);
    if (e == "..") {
      // For a/../../b the first ".." removes a. The second finds nothing to remove and is kept,
      // which gives ../b.
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    // A trailing slash leads to one more round with an empty element, which adds nothing.
    if (end == p.size()) break;
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elems[i]);
  }
  // Can be empty for a relative path alone, such as a/.., since a rooted one starts with its
  // slash.
  return out.empty() ? "." : out;
}

// Every text of up to `len` pieces drawn from `pieces`.
std::vector<std::string> allTexts(const std::vector<std::string>& pieces, size_t len) {
  // Grows by length: `from` to `to` are the texts of the previous length, and each is extended by
  // every piece. Four pieces and length 7 give 1 + 4 + 16 + ... + 16384 = 21845 texts, the empty
  // one included. Different pieces may form the same text twice, which does no harm.
  std::vector<std::string> out{""};
  size_t from = 0;
  for (size_t k = 0; k < len; ++k) {
    const size_t to = out.size();
    // Goes by index because push_back may move the elements and would invalidate iterators.
    for (size_t i = from; i < to; ++i)
      for (const std::string& piece : pieces) out.push_back(out[i] + piece);
    from = to;
  }
  return out;
}

TEST(PathHelpers, CleanPathAgreesWithTheElementForm) {
  for (const std::string& p : allTexts({"/", ".", "a", "bc"}, 7)) {
    const std::string clean = cleanByElements(p);
    ASSERT_EQ(cleanPath(p), clean) << p;
    // A path counts as clean exactly when cleaning leaves it unchanged.
    ASSERT_EQ(isCleanPath(p), clean == p) << p;
  }
}

TEST(PathHelpers, MakeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(makeAbsolute("/a/../b/"), "/b");
  EXPECT_EQ(makeAbsolute("x/./y"), cleanPath(std::string(cwd) + "/x/y"));
}

TEST(PathHelpers, UpperCaseMapsBeyondAscii) {
  EXPECT_EQ(upperCase("/srv/Media/ä"), "/SRV/MEDIA/Ä");
  // The literal is split because "a" is a hex digit and would be read as part of the escape.
  EXPECT_EQ(upperCase("\xff"
                      "a"),
            "\xff"
            "A");  // stray bytes stay
}

// Works on real directories, since building the table drops texts that name no directory. The tree
// holds names that differ in case alone, beyond ASCII as well.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"srv/a/b", "srv/a/x", "srv/a/y", "srv/data", "srv/data2", "x/docs",
                          "y/docs", "srv/Media/x", "srv/media", "srv/ä", "srv/Ä/sub"})
      tmp.mkdir(d);
    tmp.write("srv/file.txt", "x");
  }
  // A leading "@" stands for the temporary root; other texts are used as they are.
  std::string p(const std::string& s) const {
    return s.starts_with("@") ? tmp.path() + s.substr(1) : s;
  }
  Paths ps(const Paths& in) const {
    Paths out;
    for (const auto& s : in) out.push_back(p(s));
    return out;
  }
  tavutest::TempDir tmp;
};

TEST_F(BuildTest, NestingBaseNamesAndRoots) {
  struct Case {
    // `in` is the list as configured, `table` what is kept, in order. A directory inside one
    // already held is dropped, with case ignored, and of two with the same base name the first
    // stays, because the base name selects the directory. A parent that comes later takes the
    // place of a directory inside it.
    Paths in, table;
  } cases[] = {
      {{"@/srv/a", "@/srv/a/b"}, {"@/srv/a"}},
      {{"@/srv/a/b", "@/srv/a"}, {"@/srv/a"}},
      {{"@/srv/data", "@/srv/data2"}, {"@/srv/data"}},
      {{"@/x/docs", "@/y/docs"}, {"@/x/docs"}},
      {{"@/srv/media", "@/srv/Media/x"}, {"@/srv/media"}},
      {{"@/srv/ä", "@/srv/Ä/sub"}, {"@/srv/ä"}},
      {{"@/srv/a/b", "@/x/docs", "@/srv/a"}, {"@/srv/a", "@/x/docs"}},
      {{"@/srv/a/x", "@/srv/a/y", "@/srv/a"}, {"@/srv/a", "@/srv/a/y"}},
      {{"@/srv/a", "/"}, {"/"}},
      {{"/", "@/srv/a"}, {"/"}},
      {{"", "@/srv/nope", "@/srv/file.txt", "@/srv//data/./"}, {"@/srv/data"}},
  };
  for (const auto& c : cases) {
    MulPathMgr m;
    ASSERT_TRUE(m.initMulPathMgr(ps(c.in))) << ::testing::PrintToString(c.in);
    EXPECT_EQ(m.SubRootPaths, ps(c.table)) << ::testing::PrintToString(c.in);
  }

  // The table here is a followed by a/y, and the first entry that contains the path answers.
  MulPathMgr m;
  ASSERT_TRUE(m.initMulPathMgr(ps({"@/srv/a/x", "@/srv/a/y", "@/srv/a"})));
  EXPECT_EQ(m.Find(p("@/srv/a/y/z")), p("@/srv/a"));
}

TEST_F(BuildTest, RelativeTextsUseTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  MulPathMgr m;
  // The result is kept and checked after the working directory is restored: that directory belongs
  // to the whole process, and a failed ASSERT would leave later tests in the temporary one.
  bool ok = m.initMulPathMgr({"srv/data", "./x/docs/"});
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.SubRootPaths, ps({"@/srv/data", "@/x/docs"}));
}

TEST_F(BuildTest, NothingUsableKeepsTheTable) {
  MulPathMgr m;
  // A recognizable old entry, to show that a failed build changes nothing.
  m.SubRootPaths = {"/previous"};
  EXPECT_FALSE(m.initMulPathMgr({"", p("@/srv/nope"), p("@/srv/file.txt")}));
  EXPECT_FALSE(m.initMulPathMgr({}));
  EXPECT_EQ(m.SubRootPaths, Paths{"/previous"});
}

struct MapCase {
  std::string v, real;
};

TEST(Mapping, SingleDirectory) {
  MulPathMgr m;
  m.SubRootPaths = {"/srv/docs"};
  // The share's own name is taken off the front once and as a whole element: /docs/docs keeps the
  // second one, and /docsX/a stays whole. A path that climbs out is refused even when it ends
  // beside the share under a similar name, as /a/../../docs2 would at /srv/docs2.
  const MapCase cases[] = {
      {"/", "/srv/docs"},
      {"", "/srv/docs"},
      {"//", "/srv/docs"},
      {"a/b", "/srv/docs/a/b"},
      {"\\a\\b", "/srv/docs/a/b"},
      {"/a/../b", "/srv/docs/b"},
      {"/docs/a", "/srv/docs/a"},
      {"/docs", "/srv/docs"},
      {"docs", "/srv/docs"},
      {"/docsX/a", "/srv/docs/docsX/a"},
      {"/docs/docs", "/srv/docs/docs"},
      {"/../etc/passwd", ""},
      {"/docs/../../etc", ""},
      {"/a/../../docs2", ""},
      // a NUL would cut the path short in the system calls: "/srv/docs/.." in effect
      {std::string("..\0/x", 5), ""},
      {std::string("a\0", 2), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m.realPath(c.v), c.real) << c.v;
  // The length counts the NUL in the middle. Cleaned as text the path would be /srv/docs itself,
  // so it is the NUL that has it refused.
  EXPECT_FALSE(MulPathMgr::isWithinRoot(std::string("/srv/docs/\0/..", 14), "/srv/docs"));
  // Maps the directory the file lies in and leaves out the file's name.
  EXPECT_EQ(m.realPathForFile("/a/f.txt"), "/srv/docs/a");
  EXPECT_EQ(m.realPathForFile("/f.txt"), "/srv/docs");
}

// The single-directory mapping as it reads: slashes for backslashes, doubled slashes
// collapsed once, a leading slash, the share's own name taken off the front, then cleaned and
// kept inside the share. A reference for the one-buffer version.
std::string mapInSingle(std::string_view v, const std::string& root) {
  if (v.find('\0') != std::string_view::npos) return {};
  std::string t(v);
  std::replace(t.begin(), t.end(), '\\', '/');
  std::string once;
  // Each slash swallows one slash behind it, so three become two and not one.
  for (size_t i = 0; i < t.size(); ++i) {
    once.push_back(t[i]);
    if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') ++i;
  }
  if (once.empty() || once[0] != '/') once.insert(once.begin(), '/');
  if (once == "/") return root;
  std::string_view rest(once);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::string base = baseName(root);
  // The name must end at the end of the text or at a slash. For the root "/" the base name is "/",
  // which `rest` can no longer start with, so nothing is removed there.
  if (rest.starts_with(base) && (rest.size() == base.size() || rest[base.size()] == '/'))
    rest.remove_prefix(base.size());
  // The name goes before ".." is resolved: /docs/../../etc becomes /srv/docs//../../etc, thus
  // /etc, and is refused.
  std::string result = cleanPath(root + "/" + std::string(rest));
  return MulPathMgr::isWithinRoot(result, root) ? result : std::string();
}

TEST(Mapping, SingleDirectoryAgreesWithItsReading) {
  // The last root has a backslash in its own name. Backslashes are turned into slashes in the
  // virtual path alone, so the root must keep its own.
  for (const std::string root : {"/srv/docs", "/", "/srv/a\\b"}) {
    MulPathMgr m;
    m.SubRootPaths = {root};
    for (const std::string& v :
         allTexts({"/", "\\", ".", "..", "docs", "x", "a\\b", std::string(1, '\0')}, 5))
      ASSERT_EQ(m.realPath(v), mapInSingle(v, root)) << root << " " << v;
  }
}

TEST(Mapping, SingleRootDirectory) {
  MulPathMgr m;
  m.SubRootPaths = {"/"};
  EXPECT_EQ(m.realPath("/"), "/");
  EXPECT_EQ(m.realPath("/etc/../etc/passwd"), "/etc/passwd");
  // Nothing lies above the root, so climbing stays there and is not refused.
  EXPECT_EQ(m.realPath("/../.."), "/");
  EXPECT_TRUE(MulPathMgr::isWithinRoot("/any/where", "/"));
}

TEST(Mapping, MultiDirectory) {
  MulPathMgr m;
  m.SubRootPaths = {"/srv/docs", "/mnt/music"};
  // The top level stands for no single directory and gives nothing. A path may not leave its share
  // through ".." either, even to reach another one: /docs/../music/a.mp3 is refused.
  const MapCase cases[] = {
      {"/", ""},
      {"", ""},
      {"/docs", "/srv/docs"},
      {"/docs/", "/srv/docs"},
      {"music\\a.mp3", "/mnt/music/a.mp3"},
      {"/docs//a", "/srv/docs/a"},
      {"/other/x", ""},
      {"/docs/../music/a.mp3", ""},
      {"/docs/..", ""},
      {"///docs/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m.realPath(c.v), c.real) << c.v;

  EXPECT_EQ(m.realPathForFile("/docs/a/f.txt"), "/srv/docs/a");
  EXPECT_EQ(m.realPathForFile("/f.txt"), "");
  EXPECT_EQ(m.realPathForFile("docs"), "/srv/docs");
  EXPECT_EQ(m.subRealRootPath("/music/x"), "/mnt/music");
  EXPECT_EQ(m.subRealRootPath("\\\\music"), "/mnt/music");
  // The element behind the first slash is looked up, so a bare name finds nothing, while
  // docs/music finds music.
  EXPECT_EQ(m.subRealRootPath("music"), "");
  EXPECT_EQ(m.subRealRootPath("docs/music"), "/mnt/music");
  EXPECT_EQ(m.matched("music"), "/mnt/music");
  EXPECT_EQ(m.matched("Music"), "");
  EXPECT_EQ(m.Find("/mnt/music/a/b.mp3"), "/mnt/music");
  // Takes a real path and cleans it before comparing, so this one belongs to /srv/docs although it
  // begins with the other directory.
  EXPECT_EQ(m.Find("/mnt/music/../../srv/docs/x"), "/srv/docs");
  EXPECT_EQ(m.Find("/tmp/x"), "");
}

TEST(Mapping, EmptyTableRefusesEverything) {
  MulPathMgr m;
  EXPECT_EQ(m.realPath("/"), "");
  EXPECT_EQ(m.realPath("/a"), "");
  EXPECT_EQ(m.Find("/a"), "");
}

TEST(Mapping, PathSplitting) {
  // `real` holds the expected rest here. The first element is dropped when a slash follows it;
  // /docs leaves "/", and a bare name stays as it is.
  const MapCase extract[] = {{"/docs/a/b", "a/b"}, {"/docs", "/"},   {"/", "/"},
                             {"docs/a", "a"},      {"docs", "docs"}, {"\\docs\\a", "a"},
                             {"docs\\x", "x"}};
  for (const auto& c : extract) EXPECT_EQ(MulPathMgr::extractFileName(c.v), c.real) << c.v;

  // This one needs a leading slash: docs/a gives nothing. Backslashes become slashes, but a
  // doubled one is not collapsed.
  const MapCase peel[] = {{"/docs/a/b", "a/b"},  {"/docs", ""}, {"docs/a", ""},
                          {"/music/x/y", "x/y"}, {"docs", ""},  {"\\m\\x\\\\y", "x//y"}};
  for (const auto& c : peel) EXPECT_EQ(MulPathMgr::peelRealRootPath(c.v), c.real) << c.v;
}

TEST(Mapping, IsWithinRoot) {
  EXPECT_TRUE(MulPathMgr::isWithinRoot("/srv/docs", "/srv/docs"));
  EXPECT_TRUE(MulPathMgr::isWithinRoot("/srv/docs/", "/srv/docs"));
  // Cleaned before comparing: a/.. comes back to the root and passes, while .. alone leaves it and
  // fails.
  EXPECT_TRUE(MulPathMgr::isWithinRoot("/srv/docs/a/..", "/srv/docs"));
  EXPECT_FALSE(MulPathMgr::isWithinRoot("/srv/docs2", "/srv/docs"));
  EXPECT_FALSE(MulPathMgr::isWithinRoot("/srv/docs/..", "/srv/docs"));
}

}  // namespace
}  // namespace tavu
