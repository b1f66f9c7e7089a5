// The If header: parsing of tagged and untagged lists, and their evaluation against the state
// of resources.
#include <gtest/gtest.h>

#include "webdav/if_header.h"

using namespace tavu::webdav;

namespace {

IfCondition tok(std::string v, bool no = false) { return {no, false, std::move(v)}; }
IfCondition tag(std::string v, bool no = false) { return {no, true, std::move(v)}; }

}  // namespace

TEST(IfHeader, Parses) {
  struct Case {
    std::string text;
    std::optional<std::vector<IfList>> want;
  };
  const std::vector<Case> cases = {
      {"(<urn:uuid:1>)", std::vector<IfList>{{"", {tok("urn:uuid:1")}}}},
      {"  ( <urn:uuid:1>  [\"e1\"] ) ",
       std::vector<IfList>{{"", {tok("urn:uuid:1"), tag("\"e1\"")}}}},
      {"(<urn:uuid:1>) (Not <DAV:no-lock>)",
       std::vector<IfList>{{"", {tok("urn:uuid:1")}}, {"", {tok("DAV:no-lock", true)}}}},
      {"(Not<DAV:no-lock>[W/\"x]y\"])",
       std::vector<IfList>{{"", {tok("DAV:no-lock", true), tag("W/\"x]y\"")}}}},
      {"<http://h/webdav/a> (<urn:uuid:1>) (Not [\"e\"]) </webdav/b> (<urn:uuid:2>)",
       std::vector<IfList>{{"http://h/webdav/a", {tok("urn:uuid:1")}},
                           {"http://h/webdav/a", {tag("\"e\"", true)}},
                           {"/webdav/b", {tok("urn:uuid:2")}}}},
      // Malformed: nothing, empty lists, unclosed parts, tagged and untagged mixed, a tag
      // without a list, a bare word.
      {"", std::nullopt},
      {"()", std::nullopt},
      {"(<urn:uuid:1>", std::nullopt},
      {"(<urn:uuid:1)", std::nullopt},
      {"([\"e\")", std::nullopt},
      {"([e])", std::nullopt},
      {"(<a>) <http://h/x> (<b>)", std::nullopt},
      {"<http://h/x> (<a>) (<b>) (<c>) <http://h/y>", std::nullopt},
      {"<http://h/x>", std::nullopt},
      {"(urn:uuid:1)", std::nullopt},
      {"(<>)", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIfHeader(c.text), c.want);
  }
}

TEST(IfHeader, Evaluates) {
  // The request's resource is locked by urn:uuid:1 and has the tag "e1"; /webdav/other is
  // unlocked with "e2"; anything else is unknown to the server.
  IfStateLookup lookup = [](const std::string& r) -> std::optional<IfResourceState> {
    if (r.empty()) return IfResourceState{true, "\"e1\"", {"urn:uuid:1"}};
    if (r == "/webdav/other") return IfResourceState{true, "\"e2\"", {}};
    if (r == "/webdav/missing") return IfResourceState{false, "", {}};
    return std::nullopt;
  };
  struct Case {
    std::string text;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"(<urn:uuid:1>)", true},
      {"(<urn:uuid:2>)", false},
      {"(<urn:uuid:1> [\"e1\"])", true},
      {"(<urn:uuid:1> [\"bad\"])", false},
      {"(<urn:uuid:1> [\"bad\"]) (Not <DAV:no-lock> [\"bad\"])", false},
      {"(<urn:uuid:1> [\"bad\"]) (Not <DAV:no-lock> [\"e1\"])", true},
      {"(<urn:uuid:2>) (Not <DAV:no-lock>)", true},  // the second list holds
      {"(<DAV:no-lock>)", false},
      {"(Not <urn:uuid:1>)", false},
      {"(Not [\"e1\"])", false},
      {"(Not [\"other\"])", true},
      {"</webdav/other> ([\"e2\"])", true},
      {"</webdav/other> (<urn:uuid:1>)", false},  // the lock is not on that resource
      {"</webdav/missing> (Not [\"e\"])", true},
      {"</webdav/missing> ([\"e\"])", false},
      {"<http://elsewhere/x> (Not <DAV:no-lock>)", false},  // not ours: the list fails
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto lists = parseIfHeader(c.text);
    ASSERT_TRUE(lists);
    EXPECT_EQ(evaluateIf(*lists, lookup), c.holds);
  }
}

TEST(IfHeader, SubmitsTheTokensNotNegated) {
  auto lists = parseIfHeader("</w> (<urn:uuid:1> [\"e\"]) (Not <urn:uuid:2>) </x> (<urn:uuid:3>)");
  ASSERT_TRUE(lists);
  EXPECT_EQ(submittedTokens(*lists), (std::vector<std::string>{"urn:uuid:1", "urn:uuid:3"}));
}
