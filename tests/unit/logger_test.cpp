/*
 * Checks how log text is escaped, where each level is written and how the calling function is
 * named. Informational messages go to the console and, when a directory is given, to ops.log,
 * while warnings and errors go to debug.log in the home directory. The fixture redirects that home
 * directory before any of its tests sets up the logger. Its tests share one debug.log, so each
 * remembers the contents beforehand and looks only at what was added. Expected line numbers come
 * from __LINE__ directly below the logging call, so nothing may be inserted between the two.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tavu_process.h"

using tavutest::readFile;
using tavutest::TempDir;

namespace {

// The logger's clock: time() reads the kernel's coarse clock, which may still show the last
// second for a few milliseconds after the logger's stamp has passed it.
std::string localNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The fields have fixed widths and run from year to second, so comparing two such texts as
  // strings compares their times.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Each line keeps its CR LF, so the callers' patterns check the ending too, and a lone LF does not
// split a line. Empty text gives no lines.
std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated rest fails the callers' checks
      break;
    }
    lines.push_back(text.substr(start, end - start + 2));
    start = end + 2;
  }
  return lines;
}

// The pattern has no capturing group, so a caller that needs the stamp puts its own around it.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// Puts a backslash before each character that is special in a regular expression, so a message is
// matched literally: in the replacement, $& stands for the matched character, and {} becomes \{\}.
std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

}  // namespace

namespace logtest {

// Callers of warn() in shapes whose g++ signatures need reducing.
std::vector<int> templatedReturn(const std::function<void(int)>&, int) {
  // The braces below make a vector with one element, the line number of this call, and not a
  // vector of that length.
  tavu::log::warn("from templatedReturn");
  return {__LINE__ - 1};
}

struct Widget {
  int member() const {
    tavu::log::warn("from member");
    return __LINE__ - 1;
  }
  // The operator's name contains an angle bracket that opens no template argument list, so cutting
  // the signature down must not cut the name. Its result is a bool, so the line number leaves
  // through a member, which has to be mutable in a const function.
  bool operator<(const Widget&) const {
    tavu::log::warn("from operator<");
    line = __LINE__ - 1;
    return false;
  }
  mutable int line = 0;
};

}  // namespace logtest

class LoggerTest : public testing::Test {
 protected:
  // The home directory is looked up once per process: point it at a private folder first.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    ::setenv("HOME", home_->path().c_str(), 1);
    // Far from UTC, so that a line stamped in UTC time would show.
    ::setenv("TZ", "XYZ-14", 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::string debugLog() { return readFile(home_->path() + "/.tavu/debug.log"); }

  static TempDir* home_;
};

TempDir* LoggerTest::home_ = nullptr;

TEST(EscapeControls, ControlBytesBecomeHexEscapesAndTheRestStays) {
  // The NUL case gives its length, since a string built from the bare literal would end at the
  // NUL. Tab and 7f count as control bytes, while a backslash already in the text is not doubled.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 100% name\\with backslash", "plain 100% name\\with backslash"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f\t", "\\x1b[2J\\x7f\\x09"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // UTF-8 stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(tavu::log::escapeControls(c.in), c.out) << c.in;
}

TEST_F(LoggerTest, RoutesLevelsAndFormatsLines) {
  TempDir logs;
  std::string logDir = logs.file("not/yet/there");
  // The braces and percent signs would be replaced or fail if a message were ever used as a format
  // string. They must come out unchanged.
  const std::string infoText = "10.0.0.7 - user() uploaded '100%.txt' {} {0} %s %d";
  const std::string warnText = "it's exist: /srv/{}%n";
  const std::string errorText = "os.OpenFile(/x) fail: %s {:>10}";

  // The logger looks at what standard output is when it is set up.
  testing::internal::CaptureStdout();
  ASSERT_EQ(tavu::log::setupLogger(logDir), std::nullopt);
  std::string debugBefore = debugLog();
  std::string before = localNow();
  tavu::log::info(infoText);
  tavu::log::warn(warnText);
  int warnLine = __LINE__ - 1;
  tavu::log::error(errorText);
  int errorLine = __LINE__ - 1;
  std::string console = testing::internal::GetCapturedStdout();
  std::string after = localNow();

  std::smatch m;
  const std::regex opsLine("(" + kStamp + ") - " + escapeRegex(infoText) + "\r\n");
  std::string ops = readFile(logDir + "/ops.log");
  // The whole file has to match one line, which also shows that the warning and the error did not
  // reach ops.log.
  ASSERT_TRUE(std::regex_match(ops, m, opsLine)) << ops;
  // The first 19 characters are the date, a space and the time, without the milliseconds, which is
  // the form that localNow gives.
  std::string stamp = m[1].str().substr(0, 19);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(console, ops);

  auto lines = crlfLines(debugLog().substr(debugBefore.size()));
  ASSERT_EQ(lines.size(), 2u);
  // GoogleTest turns the suite and test names into this class name, so renaming the test means
  // changing this pattern.
  const std::string where =
      R"(\[logger_test\.cpp:LoggerTest_RoutesLevelsAndFormatsLines_Test::TestBody:)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + where + std::to_string(warnLine) +
                                                    R"(\] - )" + escapeRegex(warnText) + "\r\n")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + where + std::to_string(errorLine) +
                                                    R"(\] - )" + escapeRegex(errorText) + "\r\n")))
      << lines[1];
}

TEST_F(LoggerTest, NamesTheWritingFunctionWithoutSignature) {
  ASSERT_EQ(tavu::log::setupLogger(""), std::nullopt);
  struct Case {
    std::string function;
    std::function<int()> call;
  };
  logtest::Widget widget;
  const std::vector<Case> cases = {
      {"logtest::templatedReturn", [] { return logtest::templatedReturn({}, 1)[0]; }},
      {"logtest::Widget::member", [&] { return widget.member(); }},
      {"logtest::Widget::operator<",
       [&] {
         (void)(widget < widget);
         return widget.line;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    std::string before = debugLog();
    int line = c.call();
    auto lines = crlfLines(debugLog().substr(before.size()));
    ASSERT_EQ(lines.size(), 1u);
    // This is searched as plain text, so the brackets and the operator's sign need no escaping.
    std::string expected = "[logger_test.cpp:" + c.function + ":" + std::to_string(line) + "] - ";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  }
}

TEST_F(LoggerTest, WithoutLogDirectoryInfoGoesToConsoleOnly) {
  // The logger looks at what standard output is when it is set up.
  testing::internal::CaptureStdout();
  ASSERT_EQ(tavu::log::setupLogger(""), std::nullopt);
  std::string debugBefore = debugLog();
  tavu::log::info("1.2.3.4 - user(root) login");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      std::regex_match(console, std::regex(kStamp + " - 1\\.2\\.3\\.4 - user\\(root\\) login\r\n")))
      << console;
  // An informational message leaves debug.log untouched even when there is no ops.log to take it.
  EXPECT_EQ(debugLog(), debugBefore);
}
