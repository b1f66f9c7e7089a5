// Whatever a client sends, a mapped path stays inside the shared directory it belongs to.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/authority.h"
#include "paths/mul_path_mgr.h"

namespace {

bool insideSome(const tavu::MulPathMgr& m, const std::string& real) {
  for (auto& s : m.SubRootPaths)
    if (tavu::MulPathMgr::isWithinRoot(real, s)) return true;
  return false;
}

void check(const tavu::MulPathMgr& m, std::string_view v) {
  // Both mappings must keep the same rules; an empty result means no path was given and is
  // skipped.
  for (const std::string& real : {m.realPath(v), m.realPathForFile(v)}) {
    if (real.empty()) continue;
    if (real.find('\0') != std::string::npos || !insideSome(m, real)) std::abort();
    // A mapped path must already be in clean form, so cleaning it again changes nothing.
    if (tavu::cleanPath(real) != real) std::abort();
  }
  std::string top = tavu::getTopPath(v, m);
  // The top path is "/" or a single name: "docs" passes, "docs/a" aborts.
  if (top.empty() || (top != "/" && top.find('/') != std::string::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  // Built once and const, so no input can affect the next one.
  static const tavu::MulPathMgr single = [] {
    tavu::MulPathMgr m;
    m.SubRootPaths = {"/srv/docs"};
    return m;
  }();
  static const tavu::MulPathMgr multi = [] {
    tavu::MulPathMgr m;
    m.SubRootPaths = {"/srv/docs", "/mnt/music", "/data"};
    return m;
  }();
  check(single, v);
  check(multi, v);
  return 0;
}
