/*
 * Parses the checksum header into an algorithm and raw digest bytes, and computes digests piece by
 * piece with OpenSSL. Both halves look algorithms up in the same function, so a name the parser
 * accepts is one the running digest can look up too. A digest is fed through update and read once
 * with finish; failures on the way are remembered and surface there as an empty result.
 */
#include "tus/checksum.h"

#include <openssl/evp.h>

#include "text/base64.h"

namespace tavu::tus {

namespace {

// Names match exactly, so "SHA1" counts as unsupported.
const EVP_MD* digestOf(std::string_view algorithm) {
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "md5") return EVP_md5();
  return nullptr;
}

}  // namespace

ParsedChecksum parseUploadChecksum(std::string_view header) {
  ParsedChecksum out;
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  if (header.empty()) return out;
  const size_t space = header.find(' ');
  if (space == std::string_view::npos || space == 0) {
    out.problem = ChecksumProblem::Malformed;
    return out;
  }
  std::string_view algorithm = header.substr(0, space);
  const EVP_MD* md = digestOf(algorithm);
  if (!md) {
    out.problem = ChecksumProblem::Unsupported;
    return out;
  }
  std::optional<std::string> digest = text::decodeBase64(header.substr(space + 1));
  // The decoded size must fit the algorithm, 20 bytes for sha1. A second space before the digest
  // fails the decoding and ends here too.
  if (!digest || digest->size() != static_cast<size_t>(EVP_MD_get_size(md))) {
    out.problem = ChecksumProblem::Malformed;
    return out;
  }
  out.expected = ExpectedChecksum{std::string(algorithm), std::move(*digest)};
  return out;
}

struct RunningDigest::Context {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  // Freeing a null context does nothing, so a failed allocation needs no special case.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

RunningDigest::RunningDigest(std::string_view algorithm) : ctx_(std::make_unique<Context>()) {
  const EVP_MD* md = digestOf(algorithm);
  ctx_->ctx = EVP_MD_CTX_new();
  ctx_->ok = md && ctx_->ctx && EVP_DigestInit_ex(ctx_->ctx, md, nullptr) == 1;
}

// Defined here because unique_ptr can delete Context only where the type is complete.
RunningDigest::~RunningDigest() = default;

void RunningDigest::update(std::string_view data) {
  if (ctx_->ok && EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) ctx_->ok = false;
}

std::string RunningDigest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->ctx, out, &len) != 1) return {};
  // The context is spent: later updates are ignored and another finish returns an empty string.
  ctx_->ok = false;
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace tavu::tus
