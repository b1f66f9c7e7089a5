/*
 * Checks that a file gets its final name only when it is complete, and that the no-replace moves
 * leave an existing target alone. A PendingFile is created in the target directory under a
 * temporary name, filled by write() or copyFrom(), and then placed; if it is destroyed unplaced,
 * the temporary file goes too. The calls return an error code, so ASSERT_FALSE means success. Most
 * tests list the whole directory to catch leftovers.
 */
#include "api/safe_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavu_process.h"

namespace tavu {
namespace {

namespace fs = std::filesystem;
using tavutest::readFile;
using tavutest::TempDir;

// Directory iteration has no defined order, so the names are sorted before comparing. Hidden names
// are included, which lets a leftover temporary file show.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t currentUmask() {
  // The mask can be read only by setting it, so it is cleared and put back at once. It is shared
  // by the whole process, so other threads should not create files meanwhile.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(PendingFile, AppearsOnlyWhenPlaced) {
  TempDir dir;
  PendingFile f;
  ASSERT_FALSE(f.create(dir.path(), "upload"));
  std::string tempName = fs::path(f.path()).filename().string();
  EXPECT_TRUE(tempName.starts_with(".tavu-upload-")) << tempName;
  EXPECT_TRUE(tempName.ends_with(".part")) << tempName;
  ASSERT_FALSE(f.write("hello "));
  ASSERT_FALSE(f.write("world"));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{tempName});

  ASSERT_FALSE(f.placeNoReplace(dir.file("a.txt")));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(readFile(dir.file("a.txt")), "hello world");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a.txt").c_str(), &st), 0);
  // The placed file gets the mode of an ordinary new file: with umask 022 it is 0644, with 077 it
  // is 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~currentUmask());
}

TEST(PendingFile, NeverReplacesAnExistingName) {
  TempDir dir;
  dir.write("a.txt", "first");
  {
    // The inner block ends the file's life before the directory is listed, so the refused
    // placement must have left the temporary file to the destructor.
    PendingFile f;
    ASSERT_FALSE(f.create(dir.path(), "upload"));
    ASSERT_FALSE(f.write("second"));
    EXPECT_EQ(f.placeNoReplace(dir.file("a.txt")), std::errc::file_exists);
  }
  EXPECT_EQ(readFile(dir.file("a.txt")), "first");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(PendingFile, AbandonedLeavesNothing) {
  TempDir dir;
  {
    PendingFile f;
    ASSERT_FALSE(f.create(dir.path(), "text"));
    ASSERT_FALSE(f.write("partial"));
  }
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(PendingFile, CreateInMissingDirectoryFails) {
  TempDir dir;
  PendingFile f;
  EXPECT_EQ(f.create(dir.file("nosuch"), "upload"), std::errc::no_such_file_or_directory);
}

TEST(PendingFile, CopiesAWholeFile) {
  TempDir dir;
  // The size is odd, so it is no multiple of a power-of-two buffer and the copy has to handle a
  // short last piece.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on each run.
  std::mt19937 gen(7);
  for (char& c : data) c = static_cast<char>(gen());
  std::string src = dir.write("src.bin", data);
  PendingFile f;
  ASSERT_FALSE(f.create(dir.path(), "upload"));
  // Written first to show that copyFrom() appends. The four bytes are not part of the copied
  // count.
  ASSERT_FALSE(f.write("head"));
  uint64_t copied = 0;
  ASSERT_FALSE(f.copyFrom(src, copied));
  EXPECT_EQ(copied, data.size());
  ASSERT_FALSE(f.placeNoReplace(dir.file("copy.bin")));
  // A plain == inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(readFile(dir.file("copy.bin")) == "head" + data);

  PendingFile g;
  ASSERT_FALSE(g.create(dir.path(), "upload"));
  EXPECT_EQ(g.copyFrom(dir.file("nosuch"), copied), std::errc::no_such_file_or_directory);
}

TEST(PendingFile, ReplaceTakesTheOldPlace) {
  TempDir dir;
  // The old content is longer than the new, so overwriting it in place without truncation would
  // leave a visible tail.
  dir.write("note.txt", "a much longer old content");
  PendingFile f;
  ASSERT_FALSE(f.create(dir.path(), "text"));
  ASSERT_FALSE(f.setMode(0600));
  ASSERT_FALSE(f.write("new"));
  // Syncing before the rename puts the content on disk before the final name points to it, so a
  // crash does not leave an incomplete note.
  ASSERT_FALSE(f.sync());
  ASSERT_FALSE(f.placeReplace(dir.file("note.txt")));
  EXPECT_EQ(readFile(dir.file("note.txt")), "new");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"note.txt"});
  struct stat st;
  ASSERT_EQ(::stat(dir.file("note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(MoveNoReplace, BothWaysRefuseAnExistingTarget) {
  TempDir dir;
  for (bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "link" : "rename");
    std::string from = dir.write("from", "content");
    std::string taken = dir.write("taken", "keep");
    // Reports missing support separately from the error code, so that it is not mistaken for a
    // refused target.
    bool unsupported = false;
    std::error_code ec =
        viaLink ? linkNoReplace(from, taken) : renameNoReplace(from, taken, unsupported);
    if (unsupported) GTEST_SKIP() << "no atomic rename here";
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(readFile(taken), "keep");
    EXPECT_EQ(readFile(from), "content");

    ec = viaLink ? linkNoReplace(from, dir.file("free"))
                 : renameNoReplace(from, dir.file("free"), unsupported);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(readFile(dir.file("free")), "content");
    // The old name must be gone in both rounds; a hard link alone would leave the file under two
    // names.
    EXPECT_FALSE(fs::exists(from));
    // Clears the names for the second round, which needs "free" to be absent again.
    fs::remove(dir.file("free"));
    fs::remove(taken);
  }
}

}  // namespace
}  // namespace tavu
