#include "tus_client.h"

#include <openssl/evp.h>
#include <poll.h>

#include <chrono>

#include "raw_client.h"

namespace tavutest {

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string digestOf(const std::string& algorithm, const std::string& data) {
  const EVP_MD* md = algorithm == "sha1"     ? EVP_sha1()
                     : algorithm == "sha256" ? EVP_sha256()
                                             : EVP_md5();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(d), len);
}

std::string uploadMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += ',';
    out += key;
    if (!value.empty()) out += ' ' + base64(value);
  }
  return out;
}

namespace {

std::string exchangeFrom(const std::string& source, unsigned port, const std::string& bytes) {
  int fd = connectFrom(source, port);
  if (fd < 0) return {};
  sendAll(fd, bytes);
  // The answer ends with the connection ("Connection: close").
  CloseWait w = waitClosed(fd, std::chrono::seconds(30));
  ::close(fd);
  return w.bytes;
}

bool hasHeader(const std::vector<std::string>& lines, const std::string& lowerName) {
  for (const std::string& l : lines) {
    std::string name = l.substr(0, l.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == lowerName) return true;
  }
  return false;
}

}  // namespace

HttpReply TusClient::send(const std::string& method, const std::string& target,
                          std::vector<std::string> headers, const std::string& body,
                          bool version) const {
  if (version && !hasHeader(headers, "tus-resumable")) headers.push_back("Tus-Resumable: 1.0.0");
  headers.insert(headers.end(), headers_.begin(), headers_.end());
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  if (!hasHeader(headers, "content-length") && !hasHeader(headers, "transfer-encoding") &&
      (!body.empty() || method == "POST" || method == "PATCH"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseReply(exchangeFrom(source_, port_, req));
}

HttpReply TusClient::options() const { return send("OPTIONS", "/tavu/tus/", {}, {}, false); }

HttpReply TusClient::create(const std::string& folder, const std::string& name, uint64_t length,
                            bool overwrite, const std::string& body) const {
  std::vector<std::pair<std::string, std::string>> meta = {{"filename", name}, {"folder", folder}};
  if (overwrite) meta.emplace_back("overwrite", "1");
  std::vector<std::string> headers = {"Upload-Length: " + std::to_string(length),
                                      "Upload-Metadata: " + uploadMetadata(meta)};
  if (!body.empty()) headers.push_back("Content-Type: application/offset+octet-stream");
  return send("POST", "/tavu/tus/", headers, body);
}

HttpReply TusClient::head(const std::string& location) const { return send("HEAD", location); }

HttpReply TusClient::patch(const std::string& location, uint64_t offset, const std::string& data,
                           std::vector<std::string> extra) const {
  extra.push_back("Upload-Offset: " + std::to_string(offset));
  if (!hasHeader(extra, "content-type"))
    extra.push_back("Content-Type: application/offset+octet-stream");
  return send("PATCH", location, extra, data);
}

HttpReply TusClient::terminate(const std::string& location) const {
  return send("DELETE", location);
}

std::string TusClient::upload(const std::string& folder, const std::string& name,
                              const std::string& data, size_t piece) const {
  HttpReply created = create(folder, name, data.size());
  std::string location = created.header("location").value_or("");
  if (created.status != 201 || location.empty()) return {};
  for (size_t at = 0; at < data.size(); at += piece)
    if (patch(location, at, data.substr(at, piece)).status != 204) return {};
  return location;
}

}  // namespace tavutest
