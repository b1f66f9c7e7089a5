/*
 * Checks access rules from their text to the mask that governs a request. parseAccessRules fills
 * accounts (name to password) and rules (name to directory pattern to mask), with the guest under
 * the empty name. For a request, getTopPath reduces the virtual path to its top entry,
 * getAccessMask picks the mask for that entry, and the permission functions read its letters.
 * Parsing adds to what the Authority already holds, so the state before the call, default or
 * cleared, shows in the result.
 */
#include "access/authority.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "paths/mul_path_mgr.h"

namespace tavu {
namespace {

using Table = std::map<std::string, std::string>;

std::string sp(int n) { return std::string(n, ' '); }

// A new object gives the guest RWD on the root, while clear() leaves the guest only RW. Blank text
// is valid and changes nothing.
TEST(Authority, DefaultsAndClear) {
  Authority a;
  EXPECT_TRUE(a.accounts.empty());
  EXPECT_EQ(a.rules, (std::map<std::string, Table>{{"", {{"/", "RWD"}}}}));
  EXPECT_EQ(a.formatRules(16), "GUEST:\n" + sp(24) + "\t\"/\": RWD");
  EXPECT_TRUE(a.parseAccessRules(""));
  EXPECT_TRUE(a.parseAccessRules(" \t\n"));
  EXPECT_EQ(a.getAccessMask("", "docs"), "RWD");

  a.parseAccessRules("x:y:r");
  a.clear();
  EXPECT_TRUE(a.accounts.empty());
  EXPECT_EQ(a.rules, (std::map<std::string, Table>{{"", {{"/", "RW"}}}}));
}

// Letters are put in the order RWD and a stronger one brings the weaker ones along: "d" becomes
// RWD and "w" becomes RW. An empty mask is valid, so only the flag separates it from a rejected
// one.
TEST(Authority, CheckMask) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {{"d", "RWD", true}, {"w", "RW", true},    {"wr", "RW", true}, {"r", "R", true},
               {"", "", true},     {"RwD", "RWD", true}, {"rx", "", false},  {"r w", "", false}};
  for (const auto& c : cases) {
    auto [mask, ok] = Authority::checkMask(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(mask, c.out) << c.in;
  }
}

TEST(Authority, ParseSuccesses) {
  Authority a;
  ASSERT_TRUE(a.parseAccessRules("root:PWD:rwd:docs:r"));
  EXPECT_EQ(a.accounts, (Table{{"root", "PWD"}}));
  EXPECT_EQ(a.getAccessMask("root", "/"), "RWD");
  EXPECT_EQ(a.getAccessMask("root", "docs"), "R");
  EXPECT_EQ(a.getAccessMask("root", "Docs"), "RWD");  // patterns are case-sensitive
  EXPECT_EQ(a.getAccessMask("", "docs"), "RWD");

  Authority b;
  // After clear() the guest starts from RW, and an entry for root does not alter that.
  b.clear();
  ASSERT_TRUE(b.parseAccessRules("root:PWD:rwd:docs:r"));
  EXPECT_EQ(b.getAccessMask("", "docs"), "RW");

  Authority c;
  // Two colons are the shortest guest entry: no name, no password and an empty mask, which
  // formatRules prints as "_". The guest never enters accounts.
  ASSERT_TRUE(c.parseAccessRules("::"));
  EXPECT_EQ(c.getAccessMask("", "/"), "");
  EXPECT_TRUE(c.accounts.empty());
  EXPECT_EQ(c.formatRules(16), "GUEST:\n" + sp(24) + "\t\"/\": _");

  Authority d;
  // Blanks vanish even inside names, and empty entries are skipped. Up to two trailing separators
  // are cut from a directory, so "m//" becomes m but "p///" becomes "p/". Directory masks are only
  // put in upper case, not checked or completed: "x" stays X, and the later "/:wr" replaces the
  // root mask with WR. The guest may appear twice, the later root mask winning.
  ASSERT_TRUE(d.parseAccessRules(
      "  ||a b:P W:r:docs/:w:m//:x:n\\\\:d:o\\:r:p///:r:/:wr| : :d|::r:pub:rw\n"));
  EXPECT_EQ(d.accounts, (Table{{"ab", "PW"}}));
  EXPECT_EQ(d.rules["ab"],
            (Table{{"/", "WR"}, {"docs", "W"}, {"m", "X"}, {"n", "D"}, {"o", "R"}, {"p/", "R"}}));
  EXPECT_EQ(d.rules[""], (Table{{"/", "R"}, {"pub", "RW"}}));

  Authority e;
  // A directory field holding one blank is accepted and stored under the empty name, while a field
  // with no characters is a fault.
  ASSERT_TRUE(e.parseAccessRules("a:PWD:r: :w"));
  EXPECT_EQ(e.rules["a"], (Table{{"/", "R"}, {"", "W"}}));
  EXPECT_EQ(e.getAccessMask("a", "x"), "R");
}

// What survives depends on the step that failed. A missing mask field is noticed before the
// account is stored, so "a:PWD:r:docs" leaves nothing; a bad root mask is noticed after, so
// "a:PWD:rx" leaves an account without rules. An empty directory name keeps the pairs ahead of it.
TEST(Authority, ParseFailuresKeepWhatCameBefore) {
  struct Case {
    std::string text;
    Table accounts;
    std::map<std::string, Table> rules;
  } cases[] = {
      {"root::rw", {}, {{"", {{"/", "RWD"}}}}},
      {":PWD:r", {}, {{"", {{"/", "RWD"}}}}},
      {"a:PWD", {}, {{"", {{"/", "RWD"}}}}},
      {"a:PWD:r|a:PWD2:w", {{"a", "PWD"}}, {{"", {{"/", "RWD"}}}, {"a", {{"/", "R"}}}}},
      {"a:PWD:rx", {{"a", "PWD"}}, {{"", {{"/", "RWD"}}}}},
      {"a:PWD:r:docs", {}, {{"", {{"/", "RWD"}}}}},
      {"a:PWD:r::w", {{"a", "PWD"}}, {{"", {{"/", "RWD"}}}, {"a", {{"/", "R"}}}}},
      {"a:PWD:r:x:w::d", {{"a", "PWD"}}, {{"", {{"/", "RWD"}}}, {"a", {{"/", "R"}, {"x", "W"}}}}},
  };
  for (const auto& c : cases) {
    Authority a;
    EXPECT_FALSE(a.parseAccessRules(c.text)) << c.text;
    EXPECT_EQ(a.accounts, c.accounts) << c.text;
    EXPECT_EQ(a.rules, c.rules) << c.text;
  }

  Authority a;
  ASSERT_FALSE(a.parseAccessRules("a:PWD:rx"));
  // An account without rules gets an empty mask and does not fall back to the guest's RWD.
  EXPECT_EQ(a.getAccessMask("a", "/"), "");
  EXPECT_EQ(a.getAccessMask("a", "docs"), "");
}

// The fault names the entry by its place among the "|" pieces (empty ones counted) and by
// its account, never by its password.
TEST(Authority, FaultNamesEntryAndReason) {
  struct Case {
    std::string text;
    size_t entry;
    std::string reason;
  } cases[] = {
      {"  bad:rule ", 0, "the entry for \"bad\": the mask field is missing"},
      {"::r||a:SECRET", 2, "the entry for \"a\": the mask field is missing"},
      {"::r|:SECRET:r", 1, "an entry has a password but no account name"},
      {"a:SECRET:r|b:x:r|a:y:r", 2, "the account \"a\" is defined twice"},
      {"::rwx", 0,
       "the entry for the guest: the mask \"rwx\" holds a letter other than r, w and d"},
      {"a:SECRET:r: docs ", 0, "the entry for \"a\": the directory \"docs\" has no mask field"},
      {"a:SECRET:r::w", 0, "the entry for \"a\": a directory name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Authority a;
    std::optional<RuleFault> fault = a.accessRulesFault(c.text);
    // Must stop the test here, because the lines below dereference the optional.
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->entry, c.entry);
    EXPECT_EQ(fault->reason, c.reason);
    EXPECT_EQ(fault->reason.find("SECRET"), std::string::npos);
  }
  Authority a;
  EXPECT_FALSE(a.accessRulesFault("::r|a:b:rw:docs:r"));
}

TEST(Authority, MostSpecificPatternWins) {
  Authority a;
  // The directory masks differ so that each result shows which pattern won. For "dogs", "*" has no
  // literal characters, d* one and do* two, so do* wins with X.
  ASSERT_TRUE(a.parseAccessRules("u:p:r:*:w:docs:rwd:do*:x:d*:d:*a:y:a*:z:?:q"));
  struct Case {
    std::string top, mask;
  } cases[] = {
      {"/", "R"},                    // the root entry beats "*" and "?"
      {"docs", "RWD"},               // literal beats do*, d*, *
      {"dogs", "X"},                 // do* has more literal code points than d* and *
      {"dx", "D"},     {"aa", "Y"},  // *a and a* tie: byte order
      {"b", "W"},  // * and ? tie on zero literals: "*" (0x2A) sorts before "?" (0x3F)
      {"zz", "W"},
  };
  for (const auto& c : cases) EXPECT_EQ(a.getAccessMask("u", c.top), c.mask) << c.top;
  EXPECT_EQ(a.getAccessMask("nobody", "/"), "");

  Authority b;
  // insertRule can build an account without a root entry, which parsed text cannot, as its mask
  // field sets one. "/" is then matched against the patterns like any other name, and a name that
  // matches none gets an empty mask.
  b.insertRule("v", "*", "R");
  EXPECT_EQ(b.getAccessMask("v", "/"), "R");
  b.insertRule("w", "docs", "R");
  EXPECT_EQ(b.getAccessMask("w", "other"), "");  // no root entry
}

TEST(Authority, FormatRules) {
  Authority a;
  // The closing colon gives docs an empty mask, which is valid; without that colon the mask field
  // would be missing and the parse would fail.
  ASSERT_TRUE(a.parseAccessRules("::r|alice:PWD:rw:docs:"));
  // The guest comes first and unindented. Later accounts are indented by the argument, 16, and
  // rules by eight more blanks and a tab.
  EXPECT_EQ(a.formatRules(16), "GUEST:\n" + sp(24) + "\t\"/\": R\n" + sp(16) + "\talice:\n" +
                                   sp(24) + "\t\"/\": RW\n" + sp(24) + "\t\"/docs\": _");
}

// Letters other than R, W and D grant nothing, so X counts as no permission. Each right is read
// from its own letter: D alone allows deleting but not writing.
TEST(Authority, PermissionTests) {
  struct Case {
    std::string mask;
    bool none, write, del;
  } cases[] = {{"", true, false, false},  {"X", true, false, false}, {"R", false, false, false},
               {"W", false, true, false}, {"D", false, false, true}, {"RWD", false, true, true},
               {"WR", false, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(hasNonePermission(c.mask), c.none) << c.mask;
    EXPECT_EQ(hasWritePermission(c.mask), c.write) << c.mask;
    EXPECT_EQ(hasDeletePermission(c.mask), c.del) << c.mask;
  }
}

// With no shared directory or several, the top entry is the first segment left after cleaning the
// path. Backslashes separate too, and ".." is resolved first, so "/x/../docs/a" is judged as docs
// and not as x.
TEST(TopPath, Lexical) {
  MulPathMgr empty;
  MulPathMgr multi;
  multi.SubRootPaths = {"/srv/docs", "/mnt/music"};
  struct Case {
    std::string v, top;
  } cases[] = {
      {"/docs/a/b.txt", "docs"},
      {"docs", "docs"},
      {"//docs//", "docs"},
      {"docs\\a.txt", "docs"},
      {"/", "/"},
      {"", "/"},
      {"///", "/"},
      {"notes.txt", "notes.txt"},
      {"/x/../docs/a", "docs"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getTopPath(c.v, empty), c.top) << c.v;
    EXPECT_EQ(getTopPath(c.v, multi), c.top) << c.v;
  }
  EXPECT_EQ(getTopPath("/docs/../music/a", multi), "music");
}

// With one shared directory, its own name may lead the virtual path and is dropped once: for
// /srv/docs, "/docs/secret/x" gives secret and "/docs/docs/x" gives docs. Only a whole segment
// counts, so "/docsX/a" keeps docsX. Otherwise a rule for secret would not apply to the longer
// spelling.
TEST(TopPath, SingleDirectoryJudgesTheResolvedEntry) {
  MulPathMgr single;
  single.SubRootPaths = {"/srv/docs"};
  struct Case {
    std::string v, top;
  } cases[] = {
      {"/docs/secret/x", "secret"},
      {"docs\\secret", "secret"},
      {"/docs", "/"},
      {"/docs/", "/"},
      {"/a/../secret/x", "secret"},
      {"/docs/docs/x", "docs"},
      {"/docsX/a", "docsX"},
      {"/", "/"},
      {"/../etc/passwd", "etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(getTopPath(c.v, single), c.top) << c.v;

  MulPathMgr root;
  // A shared "/" has no name of its own to drop, so the first segment stands.
  root.SubRootPaths = {"/"};
  EXPECT_EQ(getTopPath("/etc/passwd", root), "etc");
  EXPECT_EQ(getTopPath("/", root), "/");
}

}  // namespace
}  // namespace tavu
