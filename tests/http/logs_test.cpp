// The two logs of the running server: operation lines on the console and in ops.log of the
// log directory, warnings in .tavu/debug.log of the home directory, their line formats in
// local time, where the files go, and the size-rolled ops.log across a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

// "YYYY-MM-DD hh:mm:ss.mmm" at the start of a line.
const std::string kStamp = R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{3})";

// The servers of this file run two hours east of UTC.
const std::string kZone = "TST-2";

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Every line of the text that ends in CR LF, without its CR LF (standard output also holds
// the banner, whose lines end in a bare LF).
std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start && text[end - 1] == '\r') out.push_back(text.substr(start, end - 1 - start));
  return out;
}

size_t countOf(const std::string& hay, char c) { return std::count(hay.begin(), hay.end(), c); }

// The line of `text` that ends in `message`, in the operation format.
std::optional<std::string> operationLine(const std::string& text, const std::string& message) {
  const std::regex re("^" + kStamp + " - " + escapeRegex(message) + "$");
  for (const std::string& l : crlfLines(text))
    if (std::regex_match(l, re)) return l;
  return std::nullopt;
}

// The time stamp of a line, read in the zone kZone, against the clock.
long secondsOff(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("^" + kStamp))) return 1L << 30;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const time_t utc = timegm(&tm) - 2 * 3600;
  return std::labs(static_cast<long>(utc - std::time(nullptr)));
}

HttpReply download(const TavuServer& s, const std::string& target) {
  return request(s.port(), "GET", target);
}

TEST(Logs, OperationAndDebugLinesGoToTheirOwnPlaces) {
  TempDir share, logs;
  share.write("100%.txt", "hundred");
  const std::string logDir = logs.file("new/deeper");
  TavuServer s({"--path=" + share.path(), "--log=" + logDir}, {{"TZ", kZone}});
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_NE(s.out().find("- Log directory: \t" + logDir + "\n"), std::string::npos) << s.out();
  EXPECT_FALSE(fs::exists(logDir));  // made when the first line is written

  ASSERT_EQ(download(s, "/tavu/shared/100%25.txt").status, 200);
  const std::string downloaded = "127.0.0.1 - user() download '/100%.txt'";
  ASSERT_TRUE(eventually([&] { return operationLine(s.out(), downloaded).has_value(); }))
      << s.out();
  std::optional<std::string> console = operationLine(s.out(), downloaded);
  EXPECT_LT(secondsOff(*console), 120) << *console;
  std::optional<std::string> file = operationLine(readFile(logDir + "/ops.log"), downloaded);
  EXPECT_TRUE(file.has_value()) << readFile(logDir + "/ops.log");

  // An upload onto an existing name: the operation line of the first, the warning of the
  // second.
  const FileField f{"a.txt", "x"};
  ASSERT_EQ(sendMultipart(s.port(), "POST", "/tavu/upload", {{"folder", "/"}}, f).status, 201);
  ASSERT_EQ(sendMultipart(s.port(), "POST", "/tavu/upload", {{"folder", "/"}}, f).status, 400);
  const std::string warning = "it's exist: " + share.file("a.txt");
  ASSERT_TRUE(waitForDebugLine(s, warning)) << debugLog(s);

  const std::regex debugFormat("^" + kStamp + R"(\[[^:\]]+:[^\]]+:\d+\] - )" +
                               escapeRegex(warning) + "$");
  std::vector<std::string> debugLines = crlfLines(debugLog(s));
  ASSERT_EQ(debugLines.size(), 1u) << debugLog(s);
  EXPECT_TRUE(std::regex_match(debugLines[0], debugFormat)) << debugLines[0];
  EXPECT_LT(secondsOff(debugLines[0]), 120) << debugLines[0];
  EXPECT_EQ(debugLog(s).back(), '\n');

  const std::string uploaded = "127.0.0.1 - user() uploaded 'a.txt'";
  EXPECT_TRUE(eventually([&] { return operationLine(s.out(), uploaded).has_value(); }));
  const std::string ops = readFile(logDir + "/ops.log");
  EXPECT_TRUE(operationLine(ops, uploaded).has_value()) << ops;
  // Warnings stay out of the operation log, operations out of the debug log.
  EXPECT_EQ(s.out().find("it's exist"), std::string::npos);
  EXPECT_EQ(ops.find("it's exist"), std::string::npos);
  EXPECT_EQ(debugLog(s).find("user("), std::string::npos);
  // Every byte of ops.log belongs to a CR LF line.
  EXPECT_EQ(crlfLines(ops).size(), 2u) << ops;
  EXPECT_EQ(countOf(ops, '\n'), 2u) << ops;
  EXPECT_EQ(ops.substr(ops.size() - 2), "\r\n");
}

TEST(Logs, ConfigurationWithoutLogKeyKeepsOnlyTheConsole) {
  TempDir share, logs;
  share.write("f.txt", "f");
  const std::string logDir = logs.file("logs");
  const std::string conf = logs.write("tavu.ini", "html.title = no log key\n");
  TavuServer s({"--path=" + share.path(), "--log=" + logDir, "--file=" + conf});
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_EQ(s.out().find("- Log directory:"), std::string::npos) << s.out();

  ASSERT_EQ(download(s, "/tavu/shared/f.txt").status, 200);
  const std::string line = "127.0.0.1 - user() download '/f.txt'";
  EXPECT_TRUE(eventually([&] { return operationLine(s.out(), line).has_value(); })) << s.out();
  EXPECT_FALSE(fs::exists(logDir));
}

// HOME empty: HOMEDRIVE followed by HOMEPATH is the home directory.
TEST(Logs, DebugLogUnderHomeDriveAndPath) {
  TempDir share, drive;
  share.write("a.txt", "x");
  TavuServer s({"--path=" + share.path()}, {{"HOME", ""},
                                            {"HOMEDRIVE", drive.path()},
                                            {"HOMEPATH", "/profile"},
                                            {"USERPROFILE", drive.file("elsewhere")}});
  ASSERT_TRUE(s.ready()) << s.err();
  ASSERT_EQ(
      sendMultipart(s.port(), "POST", "/tavu/upload", {{"folder", "/"}}, FileField{"a.txt", "y"})
          .status,
      400);
  const std::string debug = drive.file("profile/.tavu/debug.log");
  EXPECT_TRUE(eventually([&] {
    return readFile(debug).find("it's exist: " + share.file("a.txt")) != std::string::npos;
  })) << readFile(debug);
  EXPECT_FALSE(fs::exists(drive.file("elsewhere")));
}

// An ops.log left by an earlier run counts with its size: the line that crosses the limit
// still goes into it, the next one rolls it one above the highest number, and of 101 rolled
// files the lowest goes.
TEST(Logs, ExistingOpsLogRollsAtTheLimit) {
  TempDir share, logs;
  share.write("f.txt", "f");
  const std::string old(1023990, 'x');
  logs.write("ops.log", old);
  for (int n = 1; n <= 100; ++n) logs.write(std::to_string(n) + ".ops.log", std::to_string(n));
  TavuServer s({"--path=" + share.path(), "--log=" + logs.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  const std::string line = "127.0.0.1 - user() download '/f.txt'";
  ASSERT_EQ(download(s, "/tavu/shared/f.txt").status, 200);
  ASSERT_TRUE(eventually([&] { return readFile(logs.file("ops.log")).size() > old.size(); }));
  const std::string grown = readFile(logs.file("ops.log"));
  EXPECT_GT(grown.size(), 1024000u);
  EXPECT_EQ(grown.substr(0, old.size()), old);
  EXPECT_TRUE(operationLine(grown.substr(old.size()), line).has_value())
      << grown.substr(old.size());
  EXPECT_FALSE(fs::exists(logs.file("101.ops.log")));

  ASSERT_EQ(download(s, "/tavu/shared/f.txt").status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(logs.file("101.ops.log")); }));
  EXPECT_EQ(readFile(logs.file("101.ops.log")), grown);
  const std::string fresh = readFile(logs.file("ops.log"));
  EXPECT_EQ(crlfLines(fresh).size(), 1u) << fresh;
  EXPECT_TRUE(operationLine(fresh, line).has_value()) << fresh;
  EXPECT_FALSE(fs::exists(logs.file("1.ops.log")));
  EXPECT_EQ(readFile(logs.file("2.ops.log")), "2");
  size_t rolled = 0;
  for (auto& e : fs::directory_iterator(logs.path()))
    if (e.path().filename() != "ops.log") ++rolled;
  EXPECT_EQ(rolled, 100u);
}

// Values that come from clients never start a line of their own: a name with a line break,
// an X-Real-IP that holds words, a name with a terminal escape.
TEST(Logs, ClientValuesCannotForgeLines) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string forged = "2020-01-01 00:00:00.000 - 6.6.6.6 - user(root) removed '/'";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string body;      // filepath=..., encoded twice as the browser sends it
    std::string realIP;    // "" for none
    std::string expected;  // the line's message
  } cases[] = {
      {"filepath=a%250D%250A" + forged.substr(0, 10), "",
       "127.0.0.1 - user() created directory 'a\\x0d\\x0a2020-01-01'"},
      {"filepath=b%251B%255B2J", "", "127.0.0.1 - user() created directory 'b\\x1b[2J'"},
      {"filepath=c", "6.6.6.6 - user(root) login",
       "6.6.6.6 \\x2d \\x75\\x73e\\x72\\x28\\x72\\x6f\\x6f\\x74\\x29 \\x6c\\x6f\\x67\\x69\\x6e - "
       "user() created directory 'c'"},
      {"filepath=d", "10.0.0.9", "10.0.0.9 - user() created directory 'd'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = {"Content-Type: " + form};
    if (!c.realIP.empty()) headers.push_back("X-Real-IP: " + c.realIP);
    ASSERT_EQ(request(s.port(), "POST", "/tavu/newdir", headers, c.body).status, 201) << c.body;
    EXPECT_TRUE(eventually([&] { return operationLine(s.out(), c.expected).has_value(); }))
        << c.expected << "\n"
        << s.out();
  }
  // Every operation line on the console starts with a time stamp of its own.
  const std::regex stamped("^" + kStamp + " - .*");
  for (const std::string& l : crlfLines(s.out())) EXPECT_TRUE(std::regex_match(l, stamped)) << l;
  EXPECT_EQ(s.out().find("\x1b"), std::string::npos);
  EXPECT_EQ(s.out().find("\n2020-01-01"), std::string::npos);
}

}  // namespace

// A console that nobody reads (standard output a pipe left unread) holds up no request: the
// lines that do not fit are left out, and the console says how many once it is read again.
TEST(Logs, AnUnreadConsoleHoldsUpNoRequest) {
  TempDir share;
  share.write("f.txt", "f");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  // Each download writes a line of about 60 bytes: far more than a pipe holds.
  for (int i = 0; i < 3000; ++i) {
    HttpReply r = request(s.port(), "GET", "/tavu/shared/f.txt");
    ASSERT_EQ(r.status, 200) << "request " << i;
  }
  // Read now: the next line says how many were left out.
  (void)s.out();
  ASSERT_EQ(request(s.port(), "GET", "/tavu/shared/f.txt").status, 200);
  const std::string line = "127.0.0.1 - user() download '/f.txt'";
  EXPECT_TRUE(eventually([&] { return operationLine(s.out(), line).has_value(); }));
  EXPECT_NE(s.out().find(" log lines left out here: the console was not being read)"),
            std::string::npos);
}
