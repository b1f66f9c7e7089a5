// Whole connections through the server's own connection loop and the gate, handlers and all,
// over the fixed share of fuzz_support.h (put back before every input): listings, downloads,
// zips, uploads, text saves, renames, removals, WebDAV. "JWT=@alice" and "JWT=@bob" in the
// bytes stand for tokens made now. Whatever is sent, nothing outside the share changes;
// without alice's session nothing in secret/ changes; and without a named account's session
// no answer carries what secret/ holds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "access/token.h"
#include "api/gate.h"
#include "api/routes.h"
#include "fuzz_support.h"
#include "http/router.h"
#include "http/server.h"
#include "http/timeouts.h"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace tavu;

constexpr std::string_view kSecretText = "S3CR3T-CONTENT\n";

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

stdfs::path canaryDir() { return stdfs::path(fuzzsupport::setup().root) / "outside"; }
stdfs::path secretDir() { return stdfs::path(fuzzsupport::setup().share) / "secret"; }

void putBack() {
  fuzzsupport::resetShare();
  std::ofstream(secretDir() / "s.txt", std::ios::binary) << kSecretText;
}

// Replaces every "@alice" and "@bob" by a token of that account; says which appeared.
std::pair<bool, bool> sessions(std::string& bytes) {
  bool alice = false, bob = false;
  for (auto [mark, account, seen] :
       {std::tuple{"@alice", "alice", &alice}, std::tuple{"@bob", "bob", &bob}}) {
    for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at)) {
      std::string token = createToken(account, 10);
      bytes.replace(at, std::string_view(mark).size(), token);
      at += token.size();
      *seen = true;
    }
  }
  return {alice, bob};
}

asio::awaitable<void> serve(std::string bytes, size_t piece, std::string* written) {
  static const http::Router router = [] {
    http::Router r;
    registerRoutes(r);
    return r;
  }();
  static const filterRouter gate(router, routeTable());
  static const http::ServeFn handler = [](http::Response& res, http::Request& req) {
    return gate(res, req);
  };
  const http::Timeouts timeouts;
  auto stream = std::make_unique<fuzzsupport::PieceStream>(bytes, piece, written);
  co_await http::serveConnection(std::move(stream), std::string(), handler, timeouts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool made = [] {
    (void)fuzzsupport::setup();
    stdfs::create_directories(canaryDir());
    std::ofstream(canaryDir() / "keep.txt", std::ios::binary) << "OUTSIDE\n";
    return true;
  }();
  (void)made;
  static const std::string canaryBefore = snapshot(canaryDir());
  putBack();
  static const std::string secretBefore = snapshot(secretDir());

  static constexpr size_t kPieces[] = {0, 1, 3, 8, 64, 1000, 4096, 65536};
  size_t piece = kPieces[data[0] % 8];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto [alice, bob] = sessions(bytes);
  std::string written;
  fuzzsupport::runAwait(serve(std::move(bytes), piece, &written));

  if (snapshot(canaryDir()) != canaryBefore) std::abort();
  if (!alice && snapshot(secretDir()) != secretBefore) std::abort();
  if (!alice && !bob && written.find("S3CR3T-CONTENT") != std::string::npos &&
      !fuzzsupport::carries(std::string_view(reinterpret_cast<const char*>(data), size),
                            "S3CR3T-CONTENT"))
    std::abort();
  for (const auto& e : stdfs::directory_iterator(fuzzsupport::setup().root)) {
    auto n = e.path().filename();
    if (n != "share" && n != "outside") std::abort();
  }
  return 0;
}
