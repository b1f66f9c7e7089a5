/*
 * Checks the search for the home directory: lookUpHomeDir() reads the environment on each call,
 * while homeDir() keeps its first success for the life of the process. The tests rewrite four real
 * environment variables, so each test holds an EnvGuard that restores them at its end. A table
 * drives the fallback order; the second test covers the caching, which restoring the variables
 * does not undo.
 */
#include "log/homedir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kVars = {"HOME", "HOMEDRIVE", "HOMEPATH", "USERPROFILE"};

// Puts the four variables back as they were when the test ends.
class EnvGuard {
 public:
  EnvGuard() {
    for (const auto& v : kVars) {
      const char* value = std::getenv(v.c_str());
      // getenv() points into the environment, which later setenv() calls may change, so the text
      // is copied. Unset is kept apart from empty.
      saved_[v] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// nullopt: unset; "" set but empty (which counts as blank).
using Value = std::optional<std::string>;

void setVar(const std::string& name, const Value& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

TEST(HomeDir, LookUpFallsBackInOrder) {
  struct Case {
    Value home, drive, path, profile;
    std::string expected;  // "" means the look-up fails
  };
  const std::vector<Case> cases = {
      {"/home/u", "C:", "\\Users\\u", "C:\\Users\\p", "/home/u"},
      {"", "C:", "\\Users\\u", "C:\\Users\\p", "C:\\Users\\u"},
      {std::nullopt, "C:", "\\Users\\u", std::nullopt, "C:\\Users\\u"},
      {"", "C:", "", "C:\\Users\\p", "C:\\Users\\p"},
      {"", std::nullopt, "\\Users\\u", "C:\\Users\\p", "C:\\Users\\p"},
      {std::nullopt, std::nullopt, std::nullopt, "C:\\Users\\p", "C:\\Users\\p"},
      {"", "C:", std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  EnvGuard guard;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = cases[i];
    setVar("HOME", c.home);
    setVar("HOMEDRIVE", c.drive);
    setVar("HOMEPATH", c.path);
    setVar("USERPROFILE", c.profile);
    auto result = tavu::lookUpHomeDir();
    if (c.expected.empty()) {
      ASSERT_TRUE(std::holds_alternative<tavu::HomeDirError>(result));
      EXPECT_EQ(std::get<tavu::HomeDirError>(result).message,
                "HOMEDRIVE, HOMEPATH, and USERPROFILE are blank");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.expected);
    }
  }
}

// Needs a process in which homeDir() has not yet succeeded, or the failure expected first cannot
// occur.
TEST(HomeDir, FirstSuccessIsKept) {
  EnvGuard guard;
  for (const auto& v : kVars) ::unsetenv(v.c_str());
  // A failure is not remembered: the next look-up reads the environment again.
  EXPECT_TRUE(std::holds_alternative<tavu::HomeDirError>(tavu::homeDir()));

  ::setenv("HOME", "/first", 1);
  auto first = tavu::homeDir();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "/first");

  ::setenv("HOME", "/second", 1);
  // The kept value stays /first although a direct look-up already sees /second.
  EXPECT_EQ(std::get<std::string>(tavu::homeDir()), "/first");
  EXPECT_EQ(std::get<std::string>(tavu::lookUpHomeDir()), "/second");
}
