// Parsers of settings and credentials: no crash, no hang, and the stated invariants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "access/token.h"
#include "access/wildcard.h"
#include "config/ini.h"
#include "http/url.h"

// The first byte modulo 6 picks the parser and the rest is its text: a first byte of 9 selects
// case 3, as does a first byte of 3.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 6;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (which) {
    case 0: {
      (void)tavu::parseIni(text);
      break;
    }
    case 1: {
      // Built anew for each input, since an account left from an earlier one would make the same
      // name a refused duplicate.
      tavu::Authority a;
      (void)a.parseAccessRules(text);
      (void)a.formatRules(16);
      // The empty account name is the guest, whose table exists from construction, so the lookups
      // run even when parsing stopped half way.
      for (const char* top : {"/", "docs", "a", ""}) (void)a.getAccessMask("", top);
      break;
    }
    case 2: {
      tavu::AddressLists lists;
      (void)tavu::parseAllowAddresses(text, lists);
      (void)tavu::formatAllowAddresses(22, lists);
      (void)tavu::isAddressServed("10.0.0.1", lists);
      break;
    }
    case 3: {
      // The subject is what precedes the first newline and the pattern what follows it; without a
      // newline the pattern is empty.
      size_t cut = text.find('\n');
      std::string_view t = text.substr(0, cut);
      std::string_view p =
          cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
      (void)wildcard::WildcardPatternMatch(t, p);
      // A pattern always matches itself once its wildcards are taken literally.
      if (p.find_first_of("*?") == std::string_view::npos && !wildcard::WildcardPatternMatch(p, p))
        std::abort();
      break;
    }
    case 4: {
      // The static runs the comma expression once per process, so the key is set before the first
      // token is examined.
      static const bool keyed = (tavu::setTokenKey("0123456789abcdef"), true);
      (void)keyed;
      static tavu::Authority accounts = [] {
        tavu::Authority a;
        a.parseAccessRules("root:pw:rwd");
        return a;
      }();
      (void)tavu::getAccountFromToken(text, accounts);
      break;
    }
    case 5: {
      // Escaping and decoding are inverse.
      std::string s(text);
      // The input may hold any byte, zero bytes and '%' included, and each must survive the round
      // trip.
      if (tavu::http::decodePath(tavu::http::escapePath(s)) != s) std::abort();
      if (tavu::http::decodeQueryComponent(tavu::http::escapeQueryComponent(s)) != s) std::abort();
      (void)tavu::http::decodeQueryComponent(text);
      break;
    }
  }
  return 0;
}
