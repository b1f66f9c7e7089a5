// The checksum of a piece of a resumable upload: the header, and the digest computed as the
// data arrives.
#include "tus/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tus_client.h"

namespace {

using tavu::tus::ChecksumProblem;

TEST(TusChecksum, HeaderNamesAlgorithmAndDigest) {
  // The digest of "abc" is 20 raw bytes before encoding, so it fits sha1 and is too short for
  // sha256, which needs 32.
  const std::string sha1 = tavutest::base64(tavutest::digestOf("sha1", "abc"));
  struct Case {
    std::string header;
    ChecksumProblem problem;
    std::string algorithm;
  };
  const std::vector<Case> cases = {
      {"", ChecksumProblem::None, ""},
      {"sha1 " + sha1, ChecksumProblem::None, "sha1"},
      {"sha256 " + tavutest::base64(std::string(32, 'x')), ChecksumProblem::None, "sha256"},
      {"md5 " + tavutest::base64(std::string(16, 'x')), ChecksumProblem::None, "md5"},
      {"crc32 AAAAAA==", ChecksumProblem::Unsupported, ""},
      {"SHA1 " + sha1, ChecksumProblem::Unsupported, ""},
      {"sha1", ChecksumProblem::Malformed, ""},
      {"sha1 !!!", ChecksumProblem::Malformed, ""},
      {"sha1 " + tavutest::base64("short"), ChecksumProblem::Malformed, ""},  // not 20 bytes
      {"sha256 " + sha1, ChecksumProblem::Malformed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    tavu::tus::ParsedChecksum p = tavu::tus::parseUploadChecksum(c.header);
    EXPECT_EQ(p.problem, c.problem);
    // An empty header is no problem yet yields no digest, so a caller has to test expected and not
    // rely on problem alone.
    EXPECT_EQ(p.expected.has_value(), !c.algorithm.empty());
    if (p.expected) EXPECT_EQ(p.expected->algorithm, c.algorithm);
  }
  EXPECT_EQ(tavu::tus::parseUploadChecksum("sha1 " + sha1).expected->digest,
            tavutest::digestOf("sha1", "abc"));
}

TEST(TusChecksum, DigestOfPiecesIsTheDigestOfTheWhole) {
  const std::string data(100000, 'q');
  for (std::string algorithm : {"sha1", "sha256", "md5"}) {
    SCOPED_TRACE(algorithm);
    tavu::tus::RunningDigest d(algorithm);
    // 3001 is no multiple of the 64-byte block these algorithms work on, so pieces end inside a
    // block and the rest must carry over to the next update. The loop makes 33 full pieces and a
    // last one of 967 bytes from offset 99033, where substr cuts the length to what is left.
    for (size_t at = 0; at < data.size(); at += 3001)
      d.update(std::string_view(data).substr(at, 3001));
    EXPECT_EQ(d.finish(), tavutest::digestOf(algorithm, data));
  }
}

}  // namespace
