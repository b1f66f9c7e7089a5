/*
 * Builds one temporary server environment per process and tells whether an input already holds a
 * marker. The first call of setup() creates the directory tree on disk, then fills the
 * process-wide path manager, access rules, address lists and token key. resetShare() rebuilds only
 * the tree and leaves those globals as they are. carries() uses none of this state: it searches a
 * copy of the input, unescaping it round by round.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/token.h"
#include "paths/mul_path_mgr.h"

namespace fuzzsupport {

namespace stdfs = std::filesystem;

namespace {

void write(const stdfs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

void makeTree(const std::string& share) {
  std::error_code ec;
  stdfs::remove_all(share, ec);
  stdfs::create_directories(stdfs::path(share) / "docs" / "sub");
  stdfs::create_directories(stdfs::path(share) / "secret");
  stdfs::create_directories(stdfs::path(share) / "pub");
  write(stdfs::path(share) / "docs" / "a.txt", "alpha\n");
  write(stdfs::path(share) / "docs" / "sub" / "b.txt", "beta\n");
  write(stdfs::path(share) / "secret" / "s.txt", "secret\n");
  write(stdfs::path(share) / "pub" / "index.html", "<p>pub</p>\n");
  write(stdfs::path(share) / "top.txt", "top\n");
  // The target is resolved from the link's own directory, so from pub/ it leads to the sibling
  // secret/. A failure here is ignored, whereas create_directories above throws.
  stdfs::create_directory_symlink("../secret", stdfs::path(share) / "pub" / "tosecret", ec);
}

}  // namespace

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/tavu-fuzz-XXXXXX";
    // mkdtemp overwrites the six X's inside base, so root and share must be derived after it.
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
    // An atexit handler cannot capture, so the path sits in a static, constructed before the
    // handler is registered and therefore destroyed only after it has run.
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(removeAtExit, ec);
    });
    return out;
  }();
  return s;
}

void resetShare() { makeTree(setup().share); }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass of percent-escapes (%XX) and character references (&#NN; &#xNN;) undone; other
// bytes stay as they are.
std::string unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (in[i] == '&' && i + 2 < in.size() && in[i + 1] == '#') {
      size_t j = i + 2;
      const bool hex = j < in.size() && (in[j] == 'x' || in[j] == 'X');
      if (hex) ++j;
      unsigned long v = 0;
      size_t digits = 0;
      // At most eight digits keep v within 32 bits, even for ffffffff.
      for (; j < in.size() && digits < 8; ++j, ++digits) {
        int d = hex ? hexValue(in[j]) : (in[j] >= '0' && in[j] <= '9' ? in[j] - '0' : -1);
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      // Only ASCII values are undone, each as one byte: &#x53; gives 'S'. i stops on the semicolon
      // and the loop's ++i passes it.
      if (digits > 0 && j < in.size() && in[j] == ';' && v < 0x80) {
        out += static_cast<char>(v);
        i = j;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

}  // namespace

bool carries(std::string_view input, std::string_view marker) {
  // Escapes may be nested (a percent-escape of a character reference, say): undo a few rounds.
  std::string text(input);
  // "%2553" becomes "%53" in the first round and "S" in the second. The find after the loop covers
  // the third round's result.
  for (int round = 0; round < 3; ++round) {
    if (text.find(marker) != std::string::npos) return true;
    std::string next = unescape(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text.find(marker) != std::string::npos;
}

}  // namespace fuzzsupport
