// Whole WebDAV requests through the gate and the WebDAV handler, over the fixed share of
// fuzz_support.h (put back before every input): PROPFIND, PROPPATCH and LOCK bodies, the If,
// Depth, Destination, Timeout and Overwrite headers, Basic credentials. Whatever is sent,
// nothing outside the share changes, and a request without an account's credentials neither
// reads nor changes what the guest may not see.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/gate.h"
#include "fuzz_support.h"
#include "http/request.h"
#include "http/request_target.h"
#include "http/response.h"
#include "webdav/gate.h"
#include "webdav/handler.h"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace tavu;

constexpr const char* kSecretText = "S3CR3T-CONTENT\n";
constexpr const char* kOutsideText = "OUTSIDE-CONTENT\n";

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir` with its type and, for files, content.
std::string snapshot(const stdfs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    out += it->path().string();
    out += it->is_symlink() ? " L " : it->is_directory() ? " D " : " F ";
    if (it->is_regular_file() && !it->is_symlink()) out += readFile(it->path());
    out += '\n';
  }
  return out;
}

struct Outside {
  stdfs::path canary;  // a file beside the share
  stdfs::path secret;  // the share's entry the guest may not touch
};

const Outside& outside() {
  static const Outside o = [] {
    const auto& s = fuzzsupport::setup();
    Outside out{stdfs::path(s.root) / "outside", stdfs::path(s.share) / "secret"};
    stdfs::create_directories(out.canary);
    std::ofstream(out.canary / "keep.txt", std::ios::binary) << kOutsideText;
    return out;
  }();
  return o;
}

void putBackShare() {
  fuzzsupport::resetShare();
  std::ofstream(outside().secret / "s.txt", std::ios::binary) << kSecretText;
  webdav::davHandler().locks().removeWithin("");
}

constexpr const char* kMethods[] = {"PROPFIND", "PROPPATCH", "LOCK", "UNLOCK", "COPY",
                                    "MOVE",     "MKCOL",     "PUT",  "DELETE", "GET",
                                    "HEAD",     "OPTIONS",   "POST"};

asio::awaitable<void> serve(http::Request& req, fuzzsupport::MemoryStream& stream) {
  static const http::Router router;
  const filterRouter gate(router, routeTable());
  http::Response res(stream, req.method() == "HEAD", true);
  co_await gate(res, req);
  if (!res.committed()) co_await res.send({});
  co_await res.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fuzzsupport::setup();
  static const std::string outsideBefore = snapshot(outside().canary);
  putBackShare();
  static const std::string secretBefore = snapshot(outside().secret);

  // The input: a method byte, a credentials byte, the path below the prefix on one line,
  // header lines up to an empty one, then the body.
  fuzzsupport::Fields in(data, size);
  const char* method = kMethods[in.byte() % std::size(kMethods)];
  const uint8_t who = in.byte() % 4;
  std::string target = "/webdav/" + std::string(in.line());
  http::Headers headers;
  headers.add("Host", "h:1");
  // Credentials that would be refused are left out: each refusal waits out the login
  // throttle's pause, and their handling is the throttle's own test.
  if (who == 0) headers.add("Authorization", "Basic Og==");          // the guest
  if (who == 1) headers.add("Authorization", "Basic YWxpY2U6cHcx");  // alice:pw1
  if (who == 2) headers.add("Authorization", "Basic Ym9iOnB3Mg==");  // bob:pw2
  for (;;) {
    std::string_view line = in.line();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (http::iequals(name, "Authorization")) continue;
    headers.add(std::move(name), std::move(value));
  }
  std::string body(in.rest());
  if (!body.empty()) headers.add("Content-Length", std::to_string(body.size()));

  auto t = http::parseRequestTarget(method, target);
  if (!t) return 0;
  std::string rawQuery(t->rawQuery);
  fuzzsupport::StringBody source(body, 4096);
  fuzzsupport::MemoryStream stream;
  http::Request req(method, target, std::move(t->path), rawQuery, std::move(headers), stream.peer(),
                    false, &source);
  fuzzsupport::runAwait(serve(req, stream));

  if (snapshot(outside().canary) != outsideBefore) std::abort();
  if (who == 0 || who == 3) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (stream.written.find("S3CR3T-CONTENT") != std::string::npos &&
        !fuzzsupport::carries(input, "S3CR3T-CONTENT"))
      std::abort();
    if (snapshot(outside().secret) != secretBefore) std::abort();
  }
  // Nothing appears beside the share and the canary.
  for (const auto& e : stdfs::directory_iterator(fuzzsupport::setup().root)) {
    auto n = e.path().filename();
    if (n != "share" && n != "outside") std::abort();
  }
  return 0;
}
