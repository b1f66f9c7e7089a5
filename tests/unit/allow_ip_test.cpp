/*
 * Checks how the text of an address setting becomes a decision to serve or refuse an IPv4 client.
 * parseAllowAddresses and allowAddressesFault turn the text into an AddressLists, and
 * isAddressServed then judges one address against that struct. A bare list fills allowList and the
 * form not(...) fills banList. Parsing reports a fault but leaves the items accepted before it in
 * the lists, so the cases each start from a fresh AddressLists. Everything works on strings, with
 * no socket involved.
 */
#include "access/allow_ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavu {
namespace {

using Items = std::vector<std::string>;

TEST(AllowIP, CheckIPv4) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"10.0.0.1", true},
      {"010.000.000.001", true},
      {"255.255.255.255", true},
      {"::ffff:1.2.3.4", true},
      {"::ffff:102:304", true},
      {"10.0.0.256", false},
      {"10.0.0", false},
      {"10.0.0.1.2", false},
      {"10..0.1", false},
      {"abc", false},
      {"", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"1.2.3.4 ", false},
      {"+1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkIPv4(c.text), c.ok) << c.text;
}

// Items are stored as text, zeros included, with only the case of the mapped prefix lowered. Empty
// items between commas are skipped, and a range may start and end at the same address.
TEST(AllowIP, ParseModesAndItems) {
  struct Case {
    std::string text;
    bool ok;
    Items ban, allow;
  } cases[] = {
      {"", true, {}, {}},
      {"192.168.1.2-192.168.1.10,192.169.1.222",
       true,
       {},
       {"192.168.1.2-192.168.1.10", "192.169.1.222"}},
      {"not(192.168.1.2-192.168.1.10,192.169.1.222)",
       true,
       {"192.168.1.2-192.168.1.10", "192.169.1.222"},
       {}},
      {"NOT(10.0.0.1)", true, {"10.0.0.1"}, {}},
      {"not()", true, {}, {}},
      {"10.0.0.1,,10.0.0.2,", true, {}, {"10.0.0.1", "10.0.0.2"}},
      {"192.168.1.5-192.168.1.5", true, {}, {"192.168.1.5-192.168.1.5"}},
      {"010.000.000.001", true, {}, {"010.000.000.001"}},
      {"::FFFF:10.0.0.1", true, {}, {"::ffff:10.0.0.1"}},
      {"10.0.0.1,192.168.1.10-192.168.1.2", false, {}, {"10.0.0.1"}},
      {"10.0.0.1-10.0.0.2-10.0.0.3", false, {}, {}},
      {"10.0.0.256", false, {}, {}},
      {"abc", false, {}, {}},
      {"-", false, {}, {}},
      {"not(10.0.0.1", false, {}, {}},
      {"not(10.0.0.1,x)", false, {"10.0.0.1"}, {}},
  };
  for (const auto& c : cases) {
    AddressLists l;
    EXPECT_EQ(parseAllowAddresses(c.text, l), c.ok) << c.text;
    EXPECT_EQ(l.banList, c.ban) << c.text;
    EXPECT_EQ(l.allowList, c.allow) << c.text;
  }
}

// Which of 192.168.1.0 .. 192.168.1.255 and 192.169.1.222 the gate serves.
std::vector<std::string> served(const AddressLists& l) {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    std::string a = "192.168.1." + std::to_string(i);
    if (isAddressServed(a, l)) out.push_back(a);
  }
  // Comes last because GateDecision compares the result with a list built in this same order.
  if (isAddressServed("192.169.1.222", l)) out.push_back("192.169.1.222");
  return out;
}

TEST(AllowIP, FaultNamesTheItem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4,300.1.1.1", "\"300.1.1.1\" is not an IPv4 address"},
      {"not(1.2.3.4,::1)", "\"::1\" is not an IPv4 address"},
      {"1.2.3.4-x", "in the range \"1.2.3.4-x\", \"x\" is not an IPv4 address"},
      {"1.1.1.1-2.2.2.2-3.3.3.3", "\"1.1.1.1-2.2.2.2-3.3.3.3\" is not an IPv4 address or range"},
      {"1.2.3.9-1.2.3.1", "the range \"1.2.3.9-1.2.3.1\" ends before it starts"},
      {"not(1.2.3.4", "the black list \"not(\" has no closing \")\""},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    AddressLists lists;
    // value_or turns a missing fault into a readable mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(allowAddressesFault(text, lists).value_or("(none)"), reason);
  }
  AddressLists lists;
  EXPECT_FALSE(allowAddressesFault("not(1.2.3.4,5.6.7.8-5.6.7.9)", lists));
  EXPECT_EQ(lists.banList, (Items{"1.2.3.4", "5.6.7.8-5.6.7.9"}));
}

TEST(AllowIP, GateDecision) {
  std::vector<std::string> listed;
  for (int i = 2; i <= 10; ++i) listed.push_back("192.168.1." + std::to_string(i));
  listed.push_back("192.169.1.222");

  AddressLists white;
  ASSERT_TRUE(parseAllowAddresses("192.168.1.2-192.168.1.10,192.169.1.222", white));
  EXPECT_EQ(served(white), listed);
  EXPECT_FALSE(isAddressServed("", white));  // what an IPv6 peer cut at ':' leaves
  EXPECT_FALSE(isAddressServed("[", white));

  AddressLists black;
  ASSERT_TRUE(parseAllowAddresses("not(192.168.1.2-192.168.1.10,192.169.1.222)", black));
  std::vector<std::string> rest = served(black);
  // 257 addresses are probed and 10 are banned, so 247 must remain. The loop below is needed too,
  // since the count alone would not show which ones were dropped.
  EXPECT_EQ(rest.size(), 256u + 1 - listed.size());
  for (const auto& a : listed) EXPECT_TRUE(std::find(rest.begin(), rest.end(), a) == rest.end());
  // Text that is no address matches no ban, so a black list serves it, whereas the white list
  // above refuses it.
  EXPECT_TRUE(isAddressServed("", black));

  AddressLists none;
  // An empty not() leaves both lists empty, which means no restriction at all.
  ASSERT_TRUE(parseAllowAddresses("not()", none));
  EXPECT_TRUE(isAddressServed("1.2.3.4", none));
  EXPECT_TRUE(isAddressServed("", none));
}

TEST(AllowIP, MatchingIsTextualForSinglesAndNumericForRanges) {
  EXPECT_FALSE(checkIPisAllow("10.0.0.1", {"010.000.000.001"}));
  EXPECT_TRUE(checkIPisAllow("10.0.0.1", {"010.000.000.001-10.0.0.1"}));
  EXPECT_TRUE(checkIPisAllow("10.0.0.9", {"10.0.0.1", "10.0.0.2-10.0.0.10"}));
  EXPECT_FALSE(checkIPisAllow("10.0.0.11", {"10.0.0.2-10.0.0.10"}));
  EXPECT_FALSE(checkIPisAllow("garbage", {"0.0.0.0-255.255.255.255"}));
  EXPECT_TRUE(checkIPisAllow("1.2.3.4", {"0.0.0.0-255.255.255.255"}));
  EXPECT_FALSE(checkIPisAllow("1.2.3.4", {}));
}

TEST(AllowIP, Banner) {
  AddressLists l;
  EXPECT_EQ(formatAllowAddresses(22, l), "Accept any addresses");
  ASSERT_TRUE(parseAllowAddresses("not(192.168.1.2-192.168.1.10,192.169.1.222)", l));
  // Items are indented by the first argument plus two blanks and a tab: 22 gives 24 blanks here,
  // and 0 gives the two blanks in the last check.
  const std::string w(24, ' ');
  EXPECT_EQ(formatAllowAddresses(22, l),
            "Bans:\n" + w + "\t192.168.1.2-192.168.1.10\n" + w + "\t192.169.1.222");
  AddressLists a;
  ASSERT_TRUE(parseAllowAddresses("10.0.0.1", a));
  EXPECT_EQ(formatAllowAddresses(0, a), "Allow:\n  \t10.0.0.1");
}

}  // namespace
}  // namespace tavu
