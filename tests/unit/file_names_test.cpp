/*
 * Checks the helpers that turn names and paths sent by a client into names for storage, and the
 * one that names a text note after the local time. Most tests are tables of input and expected
 * result, with `/` and `\` both treated as separators in names. The note test changes the time
 * zone of the whole process through ZoneGuard, which puts the former zone back when its scope
 * ends.
 */
#include "api/file_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tavu {
namespace {

TEST(FileNames, PlainName) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Only `.` and `..` are special among the dotted names, so `...` passes. A percent sign is
  // ordinary here because nothing is decoded. The length 3 on the last entry keeps its NUL, which
  // makes the name unfit.
  const std::vector<Case> cases = {
      {"a.txt", true},    {"...", true},
      {".hidden", true},  {"a b", true},
      {"100%.txt", true}, {"\xe6\x97\xa5.txt", true},
      {"", false},        {".", false},
      {"..", false},      {"a/b", false},
      {"a\\b", false},    {"/", false},
      {"\\", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlainName(c.name), c.plain) << c.name;
}

TEST(FileNames, RootPath) {
  for (std::string root : {"", "/", "\\", "//\\/"}) EXPECT_TRUE(isRootPath(root)) << root;
  for (std::string other : {"a", "/a", "\\a\\", "/.", "//x//"})
    EXPECT_FALSE(isRootPath(other)) << other;
}

TEST(FileNames, UploadNameIsTheLastElement) {
  struct Case {
    std::string client, stored;
  };
  // Trailing separators go first, then everything up to the last one left, then a drive prefix:
  // `x/C:y` becomes `C:y` and then `y`. The result can still be empty or `..`, both of which
  // isPlainName refuses.
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"C:\\Users\\me\\win.txt", "win.txt"},
      {"dir/sub/a.txt", "a.txt"},
      {"a.txt/", "a.txt"},
      {"dir\\a.txt\\\\/", "a.txt"},
      {"C:a.txt", "a.txt"},
      {"C:", ""},
      {"\\", ""},
      {"../..", ".."},
      {"1:a", "1:a"},  // only a letter makes a drive
      {"ab:c", "ab:c"},
      {"x/C:y", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadFileName(c.client), c.stored) << c.client;
}

TEST(FileNames, LastElementAndParent) {
  EXPECT_EQ(lastElement("/docs/a\\b.txt"), "b.txt");
  EXPECT_EQ(lastElement("b.txt"), "b.txt");
  // Unlike uploadFileName, a trailing separator is not skipped here, so the last element is empty.
  EXPECT_EQ(lastElement("/docs/"), "");
  EXPECT_EQ(parentDir("/srv/docs/a"), "/srv/docs");
  EXPECT_EQ(parentDir("/a"), "/");
  EXPECT_EQ(joinClean("/srv/docs", "a/../b//c"), "/srv/docs/b/c");
  // The cleaning resolves `..` against the base as well, so the result need not lie below the
  // first argument.
  EXPECT_EQ(joinClean("/srv/docs", "../x"), "/srv/x");
  EXPECT_EQ(joinClean("/srv/docs", ""), "/srv/docs");
}

TEST(FileNames, DecodePathField) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> decoded;
  };
  // A field that is absent decodes to an empty string, while a broken escape or a decoded NUL
  // gives no value. Callers can thus tell "not sent" from "malformed".
  const std::vector<Case> cases = {
      {std::nullopt, ""},   {"a%2Fb", "a/b"},         {"a+b", "a b"},
      {"100%25", "100%"},   {"n%C3%A9", "n\xc3\xa9"}, {"%zz", std::nullopt},
      {"%4", std::nullopt}, {"a%", std::nullopt},     {"..%00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePathField(c.raw), c.decoded) << c.raw.value_or("-");
}

// Restores the zone of the test process afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ is restored as unset, not as an empty string, since the two can select different
  // zones. tzset then makes the C library take up the change.
  ~ZoneGuard() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FileNames, TextNoteNameInLocalTime) {
  const std::time_t t = 1551719109;  // 2019-03-04 17:05:09 UTC
  {
    ZoneGuard utc("UTC0");
    EXPECT_EQ(textNoteName(t), "text-20190304-170509.txt");
  }
  {
    // In a POSIX zone string the sign counts westward, so `-9` means UTC+9: 17:05:09 plus nine
    // hours is 02:05:09 on the next day.
    ZoneGuard east("XYZ-9");  // nine hours ahead: the next day
    EXPECT_EQ(textNoteName(t), "text-20190305-020509.txt");
  }
  ZoneGuard utc("UTC0");
  // One second before the start of 2019 in UTC, so year, month and day all have to step back
  // together.
  EXPECT_EQ(textNoteName(1546300800 - 1), "text-20181231-235959.txt");
  // 5 characters for `text-`, 8 for the date, 1 dash, 6 for the time and 4 for `.txt` make 24.
  EXPECT_EQ(textNoteName(t).size(), 24u);
}

}  // namespace
}  // namespace tavu
