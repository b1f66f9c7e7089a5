/*
 * Checks how the text of a Depth header is turned into a Depth, with the given default for an
 * empty text and nullopt for a refused one.
 */
#include "webdav/depth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tavu::webdav::Depth;
using tavu::webdav::parseDepth;

TEST(DavDepth, ValuesAndDefaults) {
  struct Case {
    std::string text;
    Depth absent;
    std::optional<Depth> want;
  };
  // The last case gives the length 2 explicitly, so the NUL byte stays in the text. Without it the
  // string would end at the NUL and be the valid "0", and a parser that stops there would wrongly
  // accept it.
  const std::vector<Case> cases = {
      // No header: the method's own default.
      {"", Depth::Infinity, Depth::Infinity},
      {"", Depth::Zero, Depth::Zero},
      {"", Depth::One, Depth::One},
      // The three values, whatever the default.
      {"0", Depth::Infinity, Depth::Zero},
      {"1", Depth::Zero, Depth::One},
      {"infinity", Depth::Zero, Depth::Infinity},
      {"Infinity", Depth::One, Depth::Infinity},
      // Anything else is refused rather than read as the default.
      {"2", Depth::Infinity, std::nullopt},
      {"-1", Depth::Infinity, std::nullopt},
      {"01", Depth::Infinity, std::nullopt},
      {"00", Depth::Zero, std::nullopt},
      {"INFINITY", Depth::Infinity, std::nullopt},
      {"infinite", Depth::Infinity, std::nullopt},
      {"infinity,0", Depth::Infinity, std::nullopt},
      {" ", Depth::Infinity, std::nullopt},
      {std::string("0\0", 2), Depth::Zero, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseDepth(c.text, c.absent), c.want) << "Depth: '" << c.text << "'";
}

}  // namespace
