// Removing a tree by names below an open directory: links inside go as links, what they lead
// to stays, and failures name the entry that kept its place.
#include "fs/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fs/unique_fd.h"
#include "tavu_process.h"
#include "test_helpers.h"

namespace fs = std::filesystem;
using tavu::fs::removeTreeAt;
using tavu::fs::UniqueFd;
using tavutest::TempDir;

namespace {

// An O_PATH descriptor cannot be read or listed; it only serves as the starting point for names
// below it. A failed open is caught by the ASSERT_TRUE in each test.
UniqueFd openDir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

TEST(RemoveTree, LinksInsideGoAsLinksAndWhatTheyReachStays) {
  TempDir t;
  t.write("outside/keep.txt", "k");
  t.write("in/tree/a/b.txt", "b");
  t.write("in/tree/c.txt", "c");
  fs::create_directory_symlink("../../outside", t.file("in/tree/a/toOutside"));
  fs::create_symlink("../../outside/keep.txt", t.file("in/tree/fileLink"));
  UniqueFd in = openDir(t.file("in"));
  ASSERT_TRUE(in);
  EXPECT_TRUE(removeTreeAt(in.get(), "tree").empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.file("in/tree"))));
  EXPECT_EQ(tavutest::readFile(t.file("outside/keep.txt")), "k");
}

TEST(RemoveTree, EntryThatIsALinkGoesAloneAndAMissingOneIsNoFailure) {
  TempDir t;
  t.write("outside/keep.txt", "k");
  t.mkdir("in");
  fs::create_directory_symlink("../outside", t.file("in/link"));
  UniqueFd in = openDir(t.file("in"));
  ASSERT_TRUE(in);
  EXPECT_TRUE(removeTreeAt(in.get(), "link").empty());
  // symlink_status looks at the name itself; a plain exists would follow the link and report on
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.file("in/link"))));
  EXPECT_TRUE(fs::exists(t.file("outside/keep.txt")));
  // A name that is already gone counts as removed, so a repeated removal reports nothing.
  EXPECT_TRUE(removeTreeAt(in.get(), "nosuch").empty());
}

// Mode 0555 takes away the write permission that unlinking x.txt needs. Root passes over such
// modes, hence the skip.
TEST(RemoveTreeUnprivileged, AChildThatCannotGoIsNamedAndItsFoldersStay) {
  TAVU_SKIP_AS_ROOT();
  TempDir t;
  t.write("in/tree/locked/x.txt", "x");
  t.write("in/tree/free.txt", "f");
  ASSERT_EQ(::chmod(t.file("in/tree/locked").c_str(), 0555), 0);
  UniqueFd in = openDir(t.file("in"));
  ASSERT_TRUE(in);
  // The mode is put back before the first check, so a failing ASSERT cannot leave the folder
  // locked.
  auto failures = removeTreeAt(in.get(), "tree");
  ::chmod(t.file("in/tree/locked").c_str(), 0755);
  // Only the file that could not go is listed; the folders kept because of it, locked and tree,
  // add no failures of their own.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rel, "tree/locked/x.txt");
  EXPECT_EQ(failures[0].error, EACCES);
  // The sibling is gone, so one failure does not stop the rest of the removal.
  EXPECT_FALSE(fs::exists(t.file("in/tree/free.txt")));
  EXPECT_TRUE(fs::exists(t.file("in/tree/locked/x.txt")));
}
