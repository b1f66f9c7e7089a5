#pragma once
// The If request header: lists of conditions on lock tokens and entity tags, untagged (about
// the request's resource) or tagged with the resource they are about.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::webdav {

struct IfCondition {
  bool negated = false;
  bool isEtag = false;
  std::string value;  // the state token's URI, or the entity tag with its quotes
  bool operator==(const IfCondition&) const = default;
};

struct IfList {
  std::string resource;  // the tag's URL; empty for an untagged list
  std::vector<IfCondition> conditions;
  bool operator==(const IfList&) const = default;
};

// nullopt when the header is malformed.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view header);

// What a condition is checked against.
struct IfResourceState {
  bool exists = false;
  std::string etag;                     // with quotes; empty when none
  std::vector<std::string> lockTokens;  // the locks that reach the resource
};

// The state of the resource a list is about ("" = the request's resource); nullopt when the
// tag names nothing this server holds.
using IfStateLookup = std::function<std::optional<IfResourceState>(const std::string& resource)>;

// True when at least one list holds.
bool evaluateIf(const std::vector<IfList>& lists, const IfStateLookup& lookup);

// The lock tokens the header submits (those not negated).
std::vector<std::string> submittedTokens(const std::vector<IfList>& lists);

}  // namespace tavu::webdav
