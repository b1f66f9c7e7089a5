#include "access/authority.h"

#include <vector>

#include "access/wildcard.h"
#include "paths/mul_path_mgr.h"
#include "text/text.h"

namespace tavu {

namespace {

using text::removeSpaces;
using text::split;

// Length of the Unicode white-space character that starts (or, with `atEnd`, ends) s; 0 when
// there is none.
size_t whiteSpaceLength(std::string_view s, bool atEnd) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = atEnd ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte)
    if (atEnd ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

bool hasWildcard(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

size_t literalCodePoints(std::string_view pattern) {
  size_t n = 0;
  for (unsigned char c : pattern)
    if ((c & 0xC0) != 0x80 && c != '*' && c != '?') ++n;
  return n;
}

std::string firstElement(std::string_view cleaned) {
  std::string_view rest = cleaned;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  size_t pos = rest.find('/');
  if (pos != std::string_view::npos) rest = rest.substr(0, pos);
  return rest.empty() ? std::string("/") : std::string(rest);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view s) {
  while (size_t n = whiteSpaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = whiteSpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

Authority::Authority() { rules[""] = {{"/", "RWD"}}; }

void Authority::clear() {
  accounts.clear();
  rules.clear();
  rules[""] = {{"/", "RW"}};
}

std::pair<std::string, bool> Authority::checkMask(std::string_view mask) {
  bool r = false, w = false, d = false;
  for (char c : mask) {
    switch (c) {
      case 'r':
      case 'R':
        r = true;
        break;
      case 'w':
      case 'W':
        w = true;
        break;
      case 'd':
      case 'D':
        d = true;
        break;
      default:
        return {"", false};
    }
  }
  if (d) return {"RWD", true};
  if (w) return {"RW", true};
  if (r) return {"R", true};
  return {"", true};
}

void Authority::insertRule(const std::string& account, std::string pattern, std::string mask) {
  mask = upperCase(mask);
  if (pattern != "/") {
    for (int k = 0; k < 2 && !pattern.empty() && pattern.back() == '\\'; ++k) pattern.pop_back();
    for (int k = 0; k < 2 && !pattern.empty() && pattern.back() == '/'; ++k) pattern.pop_back();
  }
  rules[account][std::move(pattern)] = std::move(mask);
}

bool Authority::parseAccessRules(std::string_view text) { return !accessRulesFault(text); }

std::optional<RuleFault> Authority::accessRulesFault(std::string_view text) {
  text = trimWhiteSpace(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> entries = split(text, '|');
  for (size_t k = 0; k < entries.size(); ++k) {
    std::string_view entry = entries[k];
    if (entry.empty()) continue;
    std::vector<std::string_view> fields = split(entry, ':');
    const std::string user = removeSpaces(fields[0]);
    // The account name says which entry is meant; the password never appears in a reason.
    auto fault = [&](const std::string& why) {
      std::string who = user.empty() ? std::string("the guest") : "\"" + user + "\"";
      return RuleFault{k, "the entry for " + who + ": " + why};
    };
    if (fields.size() == 1) return fault("the password and mask fields are missing");
    if (fields.size() == 2) return fault("the mask field is missing");
    if (fields.size() % 2 == 0)
      return fault("the directory \"" + std::string(trimWhiteSpace(fields.back())) +
                   "\" has no mask field");
    const std::string pwd = removeSpaces(fields[1]);
    const bool guest = user.empty() && pwd.empty();
    if (!guest) {
      if (user.empty()) return RuleFault{k, "an entry has a password but no account name"};
      if (pwd.empty()) return fault("the password is empty");
      if (accounts.contains(user))
        return RuleFault{k, "the account \"" + user + "\" is defined twice"};
      // Stored before the masks are checked: a faulty mask later in the entry leaves an
      // account that can log in but has no rights.
      accounts[user] = pwd;
    }
    const std::string rootText = removeSpaces(fields[2]);
    auto [rootMask, ok] = checkMask(rootText);
    if (!ok) return fault("the mask \"" + rootText + "\" holds a letter other than r, w and d");
    insertRule(user, "/", rootMask);
    for (size_t i = 3; i + 1 < fields.size(); i += 2) {
      if (fields[i].empty()) return fault("a directory name is empty");
      insertRule(user, std::string(trimWhiteSpace(fields[i])), removeSpaces(fields[i + 1]));
    }
  }
  return std::nullopt;
}

std::string Authority::getAccessMask(const std::string& account, std::string_view topPath) const {
  auto it = rules.find(account);
  if (it == rules.end()) return {};
  const auto& table = it->second;

  // Several patterns may match one top path, and the table has no order of its own. We take
  // the one that describes the directory most precisely: the root entry for "/", then a
  // literal pattern equal to the top path, then the wildcard pattern with the most literal
  // code points (ties by byte order, the table's own order), so that "*" never overrides a
  // rule written for that directory.
  if (topPath == "/") {
    if (auto r = table.find("/"); r != table.end()) return r->second;
  }
  if (auto lit = table.find(std::string(topPath)); lit != table.end() && !hasWildcard(lit->first)) {
    return lit->second;
  }
  const std::string* best = nullptr;
  size_t bestLiterals = 0;
  for (const auto& [pattern, mask] : table) {
    if (!hasWildcard(pattern) || !wildcard::WildcardPatternMatch(topPath, pattern)) continue;
    const size_t literals = literalCodePoints(pattern);
    if (!best || literals > bestLiterals) {
      best = &mask;
      bestLiterals = literals;
    }
  }
  if (best) return *best;
  if (auto r = table.find("/"); r != table.end()) return r->second;
  return {};
}

std::string Authority::formatRules(int indent) const {
  const std::string headIndent(indent, ' ');
  const std::string rowIndent(indent + 8, ' ');
  std::string out;
  bool firstAccount = true;
  for (const auto& [name, table] : rules) {
    if (!firstAccount) out += "\n" + headIndent + "\t";
    out += name.empty() ? std::string("GUEST") : name;
    out += ":\n";
    out += rowIndent + "\t";
    bool firstItem = true;
    for (const auto& [pattern, mask] : table) {
      if (!firstItem) out += "\n" + rowIndent + "\t";
      const std::string shown = mask.empty() ? std::string("_") : mask;
      out += pattern == "/" ? "\"/\": " + shown : "\"/" + pattern + "\": " + shown;
      firstItem = false;
    }
    firstAccount = false;
  }
  return out;
}

Authority& authority() {
  static Authority instance;
  return instance;
}

bool hasNonePermission(std::string_view mask) {
  return mask.find_first_of("RWD") == std::string_view::npos;
}

bool hasWritePermission(std::string_view mask) { return mask.find('W') != std::string_view::npos; }

bool hasDeletePermission(std::string_view mask) { return mask.find('D') != std::string_view::npos; }

std::string getTopPath(std::string_view virtualPath, const MulPathMgr& mgr) {
  // Judge the entry the request really reaches: in single-directory mode "/<base>/x" and
  // "a/../x" resolve to "x", and a rule on "x" must not be bypassed by spelling it otherwise.
  return getTopPath(virtualPath, mgr, mgr.realPath(virtualPath));
}

std::string getTopPath(std::string_view virtualPath, const MulPathMgr& mgr,
                       const std::string& real) {
  if (!real.empty() && !mgr.SubRootPaths.empty()) {
    if (mgr.multiMode()) {
      // realPath accepted the text, so its first element (after the same normalisation) is
      // the base name of the shared directory it lies in.
      const std::string t = text::backslashToSlash(virtualPath);
      std::string once;
      for (size_t i = 0; i < t.size(); ++i) {
        once.push_back(t[i]);
        if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') ++i;
      }
      if (once.empty() || once[0] != '/') once.insert(once.begin(), '/');
      size_t end = once.find('/', 1);
      return once.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    const std::string& root = mgr.SubRootPaths.front();
    if (real == root) return "/";
    return firstElement(std::string_view(real).substr(root.size()));
  }
  const std::string t = text::backslashToSlash(virtualPath);
  return firstElement(cleanPath("/" + t));
}

std::string getTopPath(std::string_view virtualPath) {
  return getTopPath(virtualPath, mulPathMgr());
}

}  // namespace tavu
