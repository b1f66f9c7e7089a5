// The request-target splitter: no crash, and every part it returns lies inside the target.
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
  if (!t) return 0;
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
