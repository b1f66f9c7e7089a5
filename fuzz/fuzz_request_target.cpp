// The request-target splitter: no crash, every part it returns lies inside the target, and the
// split into a path buffer used before (as a connection reuses one) gives the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_target.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view method = data[0] % 2 ? "CONNECT" : "GET";
  std::string target(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto t = tavu::http::parseRequestTarget(method, target);
  // Holds the path of the input before, as a connection's buffer holds its last request's.
  static std::string reused = "/left/over/from/before";
  auto split = tavu::http::splitRequestTarget(method, target, reused);
  if (split.has_value() != t.has_value()) std::abort();
  if (!t) return 0;
  if (split->rawPath != t->rawPath || split->rawQuery != t->rawQuery ||
      split->authorityForm != t->authorityForm || reused != t->path)
    std::abort();
  // "/" stands in for an absolute form without a path and is not part of the target.
  if (t->rawPath != "/" && !inside(t->rawPath, target)) std::abort();
  if (!inside(t->rawQuery, target)) std::abort();
  if (t->authorityForm) {
    if (method != "CONNECT" || !t->path.empty()) std::abort();
  } else if (!t->path.starts_with("/") && t->path != "*") {
    std::abort();
  }
  return 0;
}
