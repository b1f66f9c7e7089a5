/*
 * Checks that TAVU_TIMEOUT_SCALE multiplies the default timeouts, that unusable values leave them
 * alone, and that scaled applies a factor directly.
 */
#include "http/timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using tavu::http::Timeouts;

TEST(Timeouts, ScaledByTheEnvironment) {
  using std::chrono::milliseconds;
  const Timeouts defaults;
  EXPECT_GE(defaults.head, std::chrono::seconds(60));
  EXPECT_GE(defaults.idle, std::chrono::seconds(60));
  EXPECT_GT(defaults.idle, defaults.head);

  struct Case {
    std::optional<std::string> value;
    milliseconds head;
  };
  // With a head timeout of 60 seconds, 0.001 gives 60 milliseconds. 1e-9 would round to nothing
  // and is raised to 1 millisecond. Zero, negative numbers and trailing text count as unset.
  const std::vector<Case> cases = {
      {std::nullopt, defaults.head}, {"", defaults.head},       {"0.5", milliseconds(30000)},
      {"0.001", milliseconds(60)},   {"1e-9", milliseconds(1)}, {"abc", defaults.head},
      {"0", defaults.head},          {"-1", defaults.head},     {"2x", defaults.head},
  };
  for (auto& c : cases) {
    if (c.value)
      setenv("TAVU_TIMEOUT_SCALE", c.value->c_str(), 1);
    else
      unsetenv("TAVU_TIMEOUT_SCALE");
    EXPECT_EQ(Timeouts::fromEnvironment().head, c.head) << c.value.value_or("(unset)");
  }
  // The environment belongs to the whole process, so later tests must not inherit the last value.
  unsetenv("TAVU_TIMEOUT_SCALE");
  Timeouts half = defaults.scaled(0.5);
  EXPECT_EQ(half.idle * 2, defaults.idle);
  EXPECT_EQ(half.stall * 2, defaults.stall);
}

}  // namespace
