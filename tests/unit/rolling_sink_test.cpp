/*
 * Checks a log sink that appends to ops.log and, once that file has reached the byte limit,
 * renames it to a number one above the highest present. The size is tested before a line is
 * written, so a file can pass the limit by its last line and lines stay whole. Each test fills a
 * temporary directory, feeds lines through put(), which bypasses any logger, and reads the
 * directory back.
 */
#include "log/rolling_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"

namespace fs = std::filesystem;
using tavu::log::RollingFileSink;
using tavutest::readFile;
using tavutest::TempDir;

namespace {

// maxFiles counts the rolled files only; the open ops.log comes on top of it.
std::shared_ptr<RollingFileSink> makeSink(const std::string& dir, uint64_t maxBytes,
                                          int maxFiles = RollingFileSink::kDefaultMaxFiles) {
  auto sink = std::make_shared<RollingFileSink>(dir, "ops.log", maxBytes, maxFiles);
  sink->set_pattern("%v");  // the message and "\n": line sizes are exactly known
  return sink;
}

// The tests read the file straight after this call, so they rely on the line having left the
// sink's buffers when log() returns.
void put(RollingFileSink& sink, const std::string& text) {
  sink.log(spdlog::details::log_msg("t", spdlog::level::info, text));
}

// Every file in dir and its content.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Directories get an entry as well, so 50.ops.log counts in the size checked below.
    out[e.path().filename().string()] = readFile(e.path().string());
  }
  return out;
}

}  // namespace

TEST(RollingFileSink, ContinuesExistingFileAndRollsOneAboveHighestNumber) {
  TempDir tmp;
  tmp.write("ops.log", std::string(20, 'x'));
  tmp.write("3.ops.log", "three");
  tmp.write("7.ops.log", "seven");
  // Not rolled files of ops.log: they neither count for the number nor get removed.
  tmp.write("x.ops.log", "x");
  tmp.write("99.ops.log.bak", "bak");
  tmp.write("99.debug.log", "other");
  // A directory with a fitting name. If its number counted, the next roll would be 51 instead of
  // 8.
  tmp.mkdir("50.ops.log");

  auto sink = makeSink(tmp.path(), 25);
  put(*sink, "line-one-");  // 20 < 25: appended, the file grows past the limit
  EXPECT_EQ(readFile(tmp.file("ops.log")), std::string(20, 'x') + "line-one-\n");

  put(*sink, "line-two-");  // 30 >= 25: rolled first
  auto files = filesIn(tmp.path());
  // 7 is the highest number in use, so the roll takes 8 and leaves the gap between 3 and 7
  // unfilled.
  EXPECT_EQ(files["8.ops.log"], std::string(20, 'x') + "line-one-\n");
  EXPECT_EQ(files["ops.log"], "line-two-\n");
  EXPECT_EQ(files["3.ops.log"], "three");
  EXPECT_EQ(files["7.ops.log"], "seven");
  EXPECT_EQ(files["x.ops.log"], "x");
  EXPECT_EQ(files["99.ops.log.bak"], "bak");
  EXPECT_EQ(files["99.debug.log"], "other");
  EXPECT_TRUE(fs::is_directory(tmp.file("50.ops.log")));
  // The lookups above insert any name that is missing, so this count serves to reveal extra files.
  EXPECT_EQ(files.size(), 8u);
}

TEST(RollingFileSink, FirstRollIsNumberOneAndEveryLineKeptInOrder) {
  TempDir tmp;
  auto sink = makeSink(tmp.path(), 25);
  std::string all;
  for (int i = 0; i < 10; ++i) {
    std::string line = "line-" + std::to_string(i) + "---";  // 10 bytes with "\n"
    put(*sink, line);
    all += line + "\n";
  }
  // 3 lines reach 30 >= 25, so each file holds three lines: 1, 2, 3 and the open one.
  auto files = filesIn(tmp.path());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files["1.ops.log"].size(), 30u);
  EXPECT_EQ(files["1.ops.log"] + files["2.ops.log"] + files["3.ops.log"] + files["ops.log"], all);
}

TEST(RollingFileSink, KeepsAtMostMaxFilesDeletingLowestNumbers) {
  struct Case {
    const char* name;
    std::vector<int> existing;
    int maxFiles;
    std::set<std::string> rolledAfter;
  };
  // At the cap, rolling 1, 2, 3 adds 4 and removes 1. With 2, 9, 40 and 41 the roll adds 42, which
  // makes five, so a single roll removes both 2 and 9.
  std::vector<Case> cases = {
      {"below the cap", {1, 2}, 3, {"1.ops.log", "2.ops.log", "3.ops.log"}},
      {"at the cap", {1, 2, 3}, 3, {"2.ops.log", "3.ops.log", "4.ops.log"}},
      {"gaps, lowest go first", {2, 9, 40, 41}, 3, {"40.ops.log", "41.ops.log", "42.ops.log"}},
  };
  // The default cap: 1..100 present, the next roll makes 101 and removes 1.
  Case full{"default cap of 100", {}, RollingFileSink::kDefaultMaxFiles, {}};
  for (int n = 1; n <= 100; ++n) full.existing.push_back(n);
  for (int n = 2; n <= 101; ++n) full.rolledAfter.insert(std::to_string(n) + ".ops.log");
  cases.push_back(full);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (int n : c.existing) tmp.write(std::to_string(n) + ".ops.log", "old");
    // Ten bytes against a limit of 10: reaching the limit is enough, so the one put() below causes
    // exactly one roll.
    tmp.write("ops.log", "0123456789");
    auto sink = makeSink(tmp.path(), 10, c.maxFiles);
    put(*sink, "new");

    std::set<std::string> rolled;
    for (const auto& [name, content] : filesIn(tmp.path())) {
      if (name != "ops.log") rolled.insert(name);
    }
    EXPECT_EQ(rolled, c.rolledAfter);
    EXPECT_EQ(readFile(tmp.file("ops.log")), "new\n");
  }
}

TEST(RollingFileSink, CreatesDirectoryWithParentsOnFirstWrite) {
  TempDir tmp;
  std::string dir = tmp.file("a/b/c");
  // The umask belongs to the whole process. It is fixed here so that the mode check does not
  // depend on the environment, and restored right after the write.
  mode_t old = ::umask(022);
  auto sink = makeSink(dir, 1000);
  EXPECT_FALSE(fs::exists(tmp.file("a")));  // nothing happens before a line is written
  put(*sink, "hello");
  ::umask(old);

  EXPECT_EQ(readFile(dir + "/ops.log"), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/ops.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RollingFileSink, UnwritableDirectoryLosesTheLineAndRecoversLater) {
  TempDir tmp;
  std::string blocker = tmp.write("blocker", "a file where the directory should be");
  // A regular file sits where a parent directory is needed, so creating the directory fails even
  // for root, which missing permissions would not ensure.
  auto sink = makeSink(blocker + "/logs", 1000);

  testing::internal::CaptureStderr();
  // The failure must not escape as an exception; it shows only as a message on stderr that names
  // the path.
  put(*sink, "lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(blocker), std::string::npos) << err;

  fs::remove(blocker);
  // The same sink has to try the directory again for this line. The earlier line is not held back
  // and replayed, so the file holds "kept" alone.
  put(*sink, "kept");
  EXPECT_EQ(readFile(blocker + "/logs/ops.log"), "kept\n");
}

TEST(RollingFileSink, ConcurrentLinesStayWholeAcrossRolls) {
  TempDir tmp;
  // Lines are 56 to 58 bytes, about 115 KB in total, which gives at most 28 rolls. That is below
  // the default cap of 100, so no file is deleted and every line can be found again.
  auto sink = makeSink(tmp.path(), 4096);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        put(*sink, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                       std::string(40, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  for (const auto& [name, content] : filesIn(tmp.path())) {
    ASSERT_FALSE(content.empty()) << name;
    ASSERT_EQ(content.back(), '\n') << name;  // no line split across two files
    size_t start = 0;
    while (start < content.size()) {
      // The search always succeeds, because the content was just checked to end with a newline.
      size_t end = content.find('\n', start);
      std::string line = content.substr(start, end - start);
      start = end + 1;
      // Index 7 is the character right after "thread ", so this works only while thread numbers
      // have one digit.
      int t = line[7] - '0';
      // Each thread pads with its own letter, so output mixed from two threads would break the run
      // of 40.
      EXPECT_EQ(line.substr(line.size() - 40), std::string(40, static_cast<char>('a' + t)));
      // What precedes the padding is unique for each line. A duplicate fails here and a lost line
      // fails the final count of 2000.
      EXPECT_TRUE(seen.insert(line.substr(0, line.size() - 40)).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}
