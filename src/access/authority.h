#pragma once
// Accounts, passwords and access masks per top-level directory.
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace tavu {

class MulPathMgr;

class Authority {
 public:
  // account name -> password (named accounts only; the guest is "")
  std::map<std::string, std::string> accounts;
  // account name -> (pattern -> mask); pattern "/" is the root mask
  std::map<std::string, std::map<std::string, std::string>> rules;

  Authority();  // guest has "RWD" on "/"

  bool parseAccessRules(std::string_view text);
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
