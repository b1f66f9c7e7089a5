#pragma once
// A small client of the resumable upload protocol for the black-box tests: each call is one
// request with "Connection: close", from 127.0.0.1 or another loopback address.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavu_process.h"

namespace tavutest {

// Standard base64 with padding.
std::string base64(const std::string& in);

// The raw digest ("sha1", "sha256", "md5") of `data`.
std::string digestOf(const std::string& algorithm, const std::string& data);

// An Upload-Metadata value: each key with its value in base64 ("key" alone for an empty one).
std::string uploadMetadata(const std::vector<std::pair<std::string, std::string>>& pairs);

class TusClient {
 public:
  // `headers`: header lines every request carries (a session cookie); `source`: the loopback
  // address to connect from.
  explicit TusClient(unsigned port, std::vector<std::string> headers = {},
                     std::string source = "127.0.0.1")
      : port_(port), headers_(std::move(headers)), source_(std::move(source)) {}

  // One request with the protocol's version header (unless `headers` has one) and the
  // client's own header lines.
  HttpReply send(const std::string& method, const std::string& target,
                 std::vector<std::string> headers = {}, const std::string& body = {},
                 bool version = true) const;

  HttpReply options() const;
  // A creation in `folder` under `name`; `body` goes along as the first data when not empty.
  HttpReply create(const std::string& folder, const std::string& name, uint64_t length,
                   bool overwrite = false, const std::string& body = {}) const;
  HttpReply head(const std::string& location) const;
  // `extra`: further header lines (a checksum).
  HttpReply patch(const std::string& location, uint64_t offset, const std::string& data,
                  std::vector<std::string> extra = {}) const;
  HttpReply terminate(const std::string& location) const;

  // A whole upload in pieces of `piece` bytes: the location, empty when a step failed.
  std::string upload(const std::string& folder, const std::string& name, const std::string& data,
                     size_t piece) const;

 private:
  unsigned port_;
  std::vector<std::string> headers_;
  std::string source_;
};

}  // namespace tavutest
