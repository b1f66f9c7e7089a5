#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/token.h"
#include "paths/mul_path_mgr.h"

namespace fuzzsupport {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

void makeTree(const std::string& share) {
  std::error_code ec;
  fs::remove_all(share, ec);
  fs::create_directories(fs::path(share) / "docs" / "sub");
  fs::create_directories(fs::path(share) / "secret");
  fs::create_directories(fs::path(share) / "pub");
  write(fs::path(share) / "docs" / "a.txt", "alpha\n");
  write(fs::path(share) / "docs" / "sub" / "b.txt", "beta\n");
  write(fs::path(share) / "secret" / "s.txt", "secret\n");
  write(fs::path(share) / "pub" / "index.html", "<p>pub</p>\n");
  write(fs::path(share) / "top.txt", "top\n");
  fs::create_directory_symlink("../secret", fs::path(share) / "pub" / "tosecret", ec);
}

}  // namespace

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/tavu-fuzz-XXXXXX";
    if (!::mkdtemp(base.data())) std::abort();
    out.root = base;
    out.share = base + "/share";
    makeTree(out.share);
    if (!tavu::mulPathMgr().initMulPathMgr({out.share})) std::abort();
    tavu::authority().clear();
    if (!tavu::authority().parseAccessRules(
            "::rw:docs:r:pub:r:secret:|alice:pw1:rwd|bob:pw2:r:d*:rw"))
      std::abort();
    tavu::addressLists().clear();
    tavu::setTokenKey("0123456789abcdef");
    // The temporary tree goes with the process.
    static std::string removeAtExit = base;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removeAtExit, ec);
    });
    return out;
  }();
  return s;
}

void resetShare() { makeTree(setup().share); }

}  // namespace fuzzsupport
