// The directory reader: what it returns, in which order, with which types, and when it fails.
#include "fs/dir_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavu_process.h"

using tavu::fs::DirEntry;
using tavu::fs::DirReader;
using tavu::fs::EntryType;
using tavu::fs::readDirectory;
using tavu::fs::ReadOptions;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A folder with every kind of entry the readers meet, names chosen so that byte order differs
// from both the creation order and a case-blind order.
class DirReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    writeFile(d + "/b.txt", "12345");
    writeFile(d + "/B.txt", "");
    writeFile(d + "/\xC3\xA4.txt", "x");  // a byte above 0x7F sorts after every ASCII name
    writeFile(d + "/.tavu-upload.part", "half");
    writeFile(d + "/.tavu-davprops-b.txt", "<props/>");
    std::filesystem::create_directory(d + "/sub");
    std::filesystem::create_symlink("sub", d + "/link-to-dir");
    std::filesystem::create_symlink("missing", d + "/dangling");
    ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  }
  tavutest::TempDir dir_;
};

std::vector<std::string> namesOf(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const DirEntry& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace

TEST_F(DirReaderTest, OptionsDecideOrderStatAndOwnFiles) {
  const std::vector<std::string> all = {".tavu-davprops-b.txt",
                                        ".tavu-upload.part",
                                        "B.txt",
                                        "b.txt",
                                        "dangling",
                                        "link-to-dir",
                                        "pipe",
                                        "sub",
                                        "\xC3\xA4.txt"};
  struct Case {
    ReadOptions options;
    std::vector<std::string> names;  // sorted here when the reader does not sort
  };
  std::vector<std::string> withoutOwn = all;
  withoutOwn.erase(withoutOwn.begin(), withoutOwn.begin() + 2);
  const std::vector<Case> cases = {
      {{}, all},
      {{.sorted = true}, all},
      {{.sorted = true, .withStat = true}, all},
      {{.skipOwnNames = true}, withoutOwn},
      {{.sorted = true, .withStat = true, .skipOwnNames = true}, withoutOwn},
  };
  for (const Case& c : cases) {
    auto entries = readDirectory(dir_.path(), c.options);
    ASSERT_TRUE(entries);
    std::vector<std::string> got = namesOf(*entries);
    if (!c.options.sorted) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << c.options.sorted << c.options.withStat;
  }
}

TEST_F(DirReaderTest, TypesAreTheEntriesOwnNeverFollowed) {
  const std::vector<std::pair<std::string, EntryType>> want = {
      {"B.txt", EntryType::Regular},       {"b.txt", EntryType::Regular},
      {"dangling", EntryType::Link},       {"link-to-dir", EntryType::Link},
      {"pipe", EntryType::Other},          {"sub", EntryType::Directory},
      {"\xC3\xA4.txt", EntryType::Regular}};
  for (bool withStat : {false, true}) {
    auto entries =
        readDirectory(dir_.path(), {.sorted = true, .withStat = withStat, .skipOwnNames = true});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*entries)[i].name, want[i].first);
      EXPECT_EQ((*entries)[i].type, want[i].second) << want[i].first << " withStat " << withStat;
    }
    if (withStat) {
      EXPECT_EQ((*entries)[1].info.st_size, 5);          // b.txt
      EXPECT_TRUE(S_ISLNK((*entries)[3].info.st_mode));  // the link, not its directory
    }
  }
}

TEST_F(DirReaderTest, FailuresAreReportedWithTheirCause) {
  struct Case {
    std::string path;
    int flags;
    int error;
  };
  const std::vector<Case> cases = {
      {dir_.path() + "/nothing-here", 0, ENOENT},
      {dir_.path() + "/b.txt", 0, ENOTDIR},
      // Linux checks O_DIRECTORY before O_NOFOLLOW: a link is "not a directory" here.
      {dir_.path() + "/link-to-dir", O_NOFOLLOW, ENOTDIR},
  };
  for (const Case& c : cases) {
    DirReader reader(c.path, c.flags);
    EXPECT_FALSE(reader.isOpen()) << c.path;
    EXPECT_EQ(reader.error(), c.error) << c.path;
    EXPECT_EQ(reader.fd(), -1);
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.readAll());
    int err = 0;
    if (c.flags == 0) {
      EXPECT_FALSE(readDirectory(c.path, {}, &err));
      EXPECT_EQ(err, c.error);
    }
  }
  // Through the link without O_NOFOLLOW: the directory it leads to.
  DirReader followed(dir_.path() + "/link-to-dir");
  EXPECT_TRUE(followed.isOpen());
  EXPECT_EQ(followed.error(), 0);
}

// A directory removed after it was opened reads as empty, as readdir reads it, not as a
// failure: a walk over a tree that changes meanwhile goes on.
TEST_F(DirReaderTest, ADirectoryRemovedWhileOpenHasNoEntries) {
  const std::string gone = dir_.path() + "/gone";
  std::filesystem::create_directory(gone);
  DirReader reader(gone);
  ASSERT_TRUE(reader.isOpen());
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  std::optional<std::vector<DirEntry>> entries = reader.readAll();
  ASSERT_TRUE(entries) << "error " << reader.error();
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(reader.error(), 0);
}

TEST_F(DirReaderTest, AnOpenedDescriptorCanBeLookedAtFirst) {
  tavu::fs::UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const int raw = fd.get();
  DirReader reader(std::move(fd));
  ASSERT_TRUE(reader.isOpen());
  EXPECT_EQ(reader.fd(), raw);
  struct stat st {};
  EXPECT_EQ(::fstat(reader.fd(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto entries = reader.readAll();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 9u);
  EXPECT_TRUE(reader.readAll()->empty());  // nothing left to read
  reader.close();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, by the reader
  EXPECT_EQ(reader.fd(), -1);
}

// A directory larger than the first read buffer and than the size from which the stats go to
// several threads: every name once, in order, each with its own size, as one thread sees them.
TEST(DirReaderLarge, ManyEntriesReadWholeAndLookedAtOnce) {
  tavutest::TempDir dir;
  const int count = 5000;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/entry-%05d-with-a-long-name.txt", dir.path().c_str(),
                  count - 1 - i);
    writeFile(name, std::string(static_cast<size_t>(i % 7), 'x'));
  }
  writeFile(dir.path() + "/.tavu-upload.part", "half");
  for (bool withStat : {false, true}) {
    auto entries =
        readDirectory(dir.path(), {.sorted = true, .withStat = withStat, .skipOwnNames = true});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      const DirEntry& e = (*entries)[static_cast<size_t>(k)];
      char want[64];
      std::snprintf(want, sizeof want, "entry-%05d-with-a-long-name.txt", k);
      ASSERT_EQ(e.name, want);
      ASSERT_EQ(e.type, EntryType::Regular) << e.name;
      if (withStat) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir.path() + "/" + e.name).c_str(), &st), 0);
        ASSERT_EQ(e.info.st_size, st.st_size) << e.name;
        ASSERT_EQ(e.info.st_mtim.tv_sec, st.st_mtim.tv_sec) << e.name;
        ASSERT_EQ(e.info.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << e.name;
        ASSERT_EQ(e.info.st_ino, st.st_ino) << e.name;
        ASSERT_EQ(e.info.st_mode, st.st_mode) << e.name;
      }
    }
  }
  // Entry by entry, the same names.
  DirReader reader(dir.path());
  size_t seen = 0;
  while (auto e = reader.next()) seen += e->name.starts_with("entry-") ? 1 : 0;
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(seen, static_cast<size_t>(count));
}

// Taken over as an open descriptor, something that is not a directory is refused at once.
TEST_F(DirReaderTest, AnOpenFileIsNotADirectory) {
  DirReader reader(tavu::fs::UniqueFd(::open((dir_.path() + "/b.txt").c_str(), O_RDONLY)));
  EXPECT_FALSE(reader.isOpen());
  EXPECT_EQ(reader.error(), ENOTDIR);
  EXPECT_FALSE(reader.readAll());
}
