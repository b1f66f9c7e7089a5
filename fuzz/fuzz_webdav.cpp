// WebDAV request input: XML bodies, If headers, request paths, Destination and Timeout
// headers, Basic credentials. The parsers never crash; a tree read back from its own
// serialisation is the same tree; a resolved path never leaves the served directory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/session.h"
#include "webdav/dav_path.h"
#include "webdav/if_header.h"
#include "webdav/lock_system.h"
#include "webdav/xml.h"

namespace {

void checkPath(const tavu::webdav::ResourcePath& p) {
  if (p.starts_with('/') || p.ends_with('/') || p.find("//") != std::string::npos) std::abort();
  size_t i = 0;
  while (i <= p.size() && !p.empty()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    auto e = p.substr(i, j - i);
    if (e == "." || e == "..") std::abort();
    i = j + 1;
  }
  if (p.find('\0') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace tavu::webdav;

  auto x = parseXml(in);
  if (x.root) {
    std::string once = serializeXml(*x.root);
    auto again = parseXml(once);
    if (!again.root || serializeXml(*again.root) != once) std::abort();
  }

  if (auto lists = parseIfHeader(in)) {
    IfStateLookup lookup = [](const std::string& r) -> std::optional<IfResourceState> {
      if (r.size() % 2) return std::nullopt;
      return IfResourceState{true, "\"e\"", {"urn:uuid:1"}};
    };
    (void)evaluateIf(*lists, lookup);
    (void)submittedTokens(*lists);
  }

  std::string path = "/webdav/" + std::string(in);
  auto r = resolveRequestPath(path);
  if (r.error == PathError::None) checkPath(r.path);
  auto d = resolveDestination(in, "h:1");
  if (d.error == DestinationError::None) checkPath(d.path);

  // A lock's time is at least a second and never beyond the cap, whatever the header says.
  uint32_t timeout = parseTimeout(in);
  if (timeout == 0 || timeout > LockSystem::kMaxTimeout) std::abort();
  (void)tavu::parseBasicAuth(in);
  return 0;
}
