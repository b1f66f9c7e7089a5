#pragma once
// The checksum a client sends with a piece of a resumable upload (Upload-Checksum:
// "<algorithm> <base64 digest>"), and the digest of what arrived, computed as it arrives.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::tus {

// The algorithms the server computes, as Tus-Checksum-Algorithm names them.
inline constexpr std::string_view kChecksumAlgorithms = "sha1,sha256,md5";

struct ExpectedChecksum {
  std::string algorithm;  // one of kChecksumAlgorithms
  std::string digest;     // the raw bytes
};

enum class ChecksumProblem {
  None,
  Unsupported,  // an algorithm the server does not compute
  Malformed,    // no algorithm, or a digest that is not base64 of the algorithm's size
};

struct ParsedChecksum {
  std::optional<ExpectedChecksum> expected;  // nullopt with a problem, or without the header
  ChecksumProblem problem = ChecksumProblem::None;
};

// The header's value; an empty one asks for no check.
ParsedChecksum parseUploadChecksum(std::string_view header);

// A running digest of one algorithm of kChecksumAlgorithms.
class RunningDigest {
 public:
  explicit RunningDigest(std::string_view algorithm);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  void update(std::string_view data);
  // The digest of everything given; empty when the library failed.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace tavu::tus
