// The gate's rules: access rules and the mask each account gets for a top path, wildcard
// patterns, the address lists, and which route table entry judges a path. Each is checked
// against a plain second reading of what it should do.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/wildcard.h"
#include "api/routes.h"
#include "fuzz_support.h"
#include "http/router.h"

namespace {

using namespace tavu;

// Code points of valid UTF-8; nullopt for anything else.
std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char ck = s[i + k];
      if ((ck & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (ck & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The classic backtracking match: "*" any run, "?" one code point.
bool referenceMatch(const std::u32string& t, const std::u32string& p) {
  size_t i = 0, j = 0, star = std::u32string::npos, mark = 0;
  while (i < t.size()) {
    if (j < p.size() && (p[j] == U'?' || (p[j] != U'*' && p[j] == t[i]))) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == U'*') {
      star = j++;
      mark = i;
    } else if (star != std::u32string::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == U'*') ++j;
  return j == p.size();
}

std::optional<uint32_t> v4(std::string_view s) {
  uint32_t out = 0;
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    out = out << 8 | v;
    ++fields;
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Whether a plain IPv4 client is in a parsed list: an item alone as written, a range by value.
bool referenceListed(std::string_view addr, const std::vector<std::string>& list) {
  std::optional<uint32_t> a = v4(addr);
  for (const std::string& item : list) {
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (item == addr) return true;
      continue;
    }
    std::optional<uint32_t> lo = v4(item.substr(0, dash)), hi = v4(item.substr(dash + 1));
    if (a && lo && hi && *lo <= *a && *a <= *hi) return true;
  }
  return false;
}

void rules(std::string_view text, std::string_view top) {
  Authority a;
  a.clear();
  if (!a.parseAccessRules(text)) return;
  (void)a.formatRules(8);
  for (const auto& [account, table] : a.rules) {
    std::string mask = a.getAccessMask(account, top);
    // The mask comes from the account's table: its literal entry for the top path when it
    // has one, else a wildcard pattern that matches it, else the root's.
    auto lit = table.find(std::string(top));
    bool literal = lit != table.end() && lit->first.find_first_of("*?") == std::string::npos;
    if (top == "/" && table.contains("/")) {
      if (mask != table.at("/")) std::abort();
    } else if (literal) {
      if (mask != lit->second) std::abort();
    } else {
      bool fromWildcard = false;
      for (const auto& [pattern, m] : table)
        if (m == mask && pattern.find_first_of("*?") != std::string::npos &&
            wildcard::WildcardPatternMatch(top, pattern))
          fromWildcard = true;
      bool fromRoot = table.contains("/") && table.at("/") == mask;
      if (!fromWildcard && !fromRoot && !(mask.empty() && !table.contains("/"))) std::abort();
    }
  }
  // An account that is not there has no rights.
  if (!a.rules.contains("nobody-here") && !a.getAccessMask("nobody-here", top).empty())
    std::abort();
}

void addresses(std::string_view text, std::string_view client) {
  AddressLists lists;
  if (!parseAllowAddresses(text, lists)) return;
  (void)formatAllowAddresses(4, lists);
  bool served = isAddressServed(client, lists);
  if (!v4(client)) return;
  bool want = !lists.banList.empty()     ? !referenceListed(client, lists.banList)
              : !lists.allowList.empty() ? referenceListed(client, lists.allowList)
                                         : true;
  if (served != want) std::abort();
}

void wildcards(std::string_view t, std::string_view p) {
  bool got = wildcard::WildcardPatternMatch(t, p);
  auto td = decode(t), pd = decode(p);
  if (td && pd && got != referenceMatch(*td, *pd)) std::abort();
}

void routeEntries(std::string_view requestMethod, std::string_view path) {
  const RouteTable& table = routeTable();
  const RouteEntry* e = table.find(requestMethod, path);
  // A HEAD is routed as the GET it mirrors.
  const std::string_view method = http::routedMethod(requestMethod);
  // The entry covers the path, and one written for the method wins over others.
  bool methodCovers = false, anyCovers = false;
  for (const RouteEntry& x : table.entries()) {
    if (!x.covers(path)) continue;
    anyCovers = true;
    if (x.method.empty() || x.method == method) methodCovers = true;
  }
  if (!anyCovers) {
    if (e) std::abort();
    return;
  }
  if (!e || !e->covers(path)) std::abort();
  if (methodCovers && !(e->method.empty() || e->method == method)) std::abort();
  // A rule reaching below its path never covers a sibling that only shares its spelling.
  std::string_view b = e->base();
  if (path != b && b != "/" &&
      !(path.starts_with(b) && path.size() > b.size() && path[b.size()] == '/'))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Fields in(data, size);
  const uint8_t which = in.byte() % 4;
  std::string_view first = in.line();
  std::string_view second = in.rest();
  switch (which) {
    case 0:
      rules(first, second);
      break;
    case 1:
      addresses(first, second);
      break;
    case 2:
      wildcards(first, second);
      break;
    case 3:
      routeEntries(first, second);
      break;
  }
  return 0;
}
