// The Upload-Metadata header of a resumable upload.
#include "tus/metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Pairs = std::map<std::string, std::string, std::less<>>;

TEST(TusMetadata, PairsAndRefusals) {
  struct Case {
    std::string header;
    // nullopt means the whole header is refused: one bad pair discards the good ones too. An empty
    // map is a valid result, as for an empty header.
    std::optional<Pairs> parsed;
  };
  // YS50eHQ= decodes to the five bytes of a.txt, and dropping the final = changes nothing. Spaces
  // around a pair are ignored, but a second value after the first is refused.
  const std::vector<Case> cases = {
      {"", Pairs{}},
      {"filename YS50eHQ=", Pairs{{"filename", "a.txt"}}},
      {"filename YS50eHQ=,folder L2RvY3M=", Pairs{{"filename", "a.txt"}, {"folder", "/docs"}}},
      {" filename YS50eHQ= , folder L2RvY3M= ", Pairs{{"filename", "a.txt"}, {"folder", "/docs"}}},
      {"filename YS50eHQ,overwrite", Pairs{{"filename", "a.txt"}, {"overwrite", ""}}},  // no pad
      {"folder 5paH5Lu2", Pairs{{"folder", "\xe6\x96\x87\xe4\xbb\xb6"}}},               // any bytes
      {"filename !!!", std::nullopt},
      {"filename YQ== YQ==", std::nullopt},
      {"filename YQ==,filename Yg==", std::nullopt},  // a key twice
      {",filename YQ==", std::nullopt},               // an empty key
      {"filename YQ==,", std::nullopt},
      {"f\xc3\xa9 YQ==", std::nullopt},  // keys are ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(tavu::tus::parseUploadMetadata(c.header), c.parsed);
  }
}

}  // namespace
