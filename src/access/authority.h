#pragma once
// Accounts, passwords and access masks per top-level directory.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavu {

class MulPathMgr;

// What stopped a rule text: the entry, counted from 0 among the "|"-separated pieces of the
// trimmed text, and why.
struct RuleFault {
  size_t entry = 0;
  std::string reason;
};

class Authority {
 public:
  // account name -> password (named accounts only; the guest is "")
  std::map<std::string, std::string> accounts;
  // account name -> (pattern -> mask); pattern "/" is the root mask
  std::map<std::string, std::map<std::string, std::string>> rules;

  Authority();  // guest has "RWD" on "/"

  bool parseAccessRules(std::string_view text);
  // The same parse, telling why it stopped; nullopt when the whole text was taken. What came
  // before the fault stays stored either way.
  std::optional<RuleFault> accessRulesFault(std::string_view text);
  static std::pair<std::string, bool> checkMask(std::string_view mask);
  void insertRule(const std::string& account, std::string pattern, std::string mask);
  std::string getAccessMask(const std::string& account, std::string_view topPath) const;
  std::string formatRules(int indent) const;
  void clear();  // accounts empty, guest "RW" on "/"
};

Authority& authority();

bool hasNonePermission(std::string_view mask);
bool hasWritePermission(std::string_view mask);
bool hasDeletePermission(std::string_view mask);

// The text without the Unicode white space at both ends; rule strings are trimmed so
// wherever they come from.
std::string_view trimWhiteSpace(std::string_view s);

// First element of the virtual path as the path mapping resolves it, or "/".
std::string getTopPath(std::string_view virtualPath, const MulPathMgr& mgr);
std::string getTopPath(std::string_view virtualPath);  // with the process-wide table
// The same, given what mgr.realPath(virtualPath) gave, for a caller that needs both.
std::string getTopPath(std::string_view virtualPath, const MulPathMgr& mgr,
                       const std::string& real);

}  // namespace tavu
