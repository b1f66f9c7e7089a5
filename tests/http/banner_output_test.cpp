// The start-up banner as the program prints it, from the command line and from a
// configuration file that overrides it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavu_process.h"

using namespace tavutest;

namespace {

// Starts the real program with known options and compares what it prints with text assembled here.
// row builds the break between continuation rows, between cuts a block out of the output by its
// labels, and addressRows splits such a block back into its URLs. The address lines depend on the
// machine's network, so they are checked for their form and against each other, while the other
// lines are compared with fixed text. Both tests read the output only after ready() has held.
std::string row(int indent) { return "\n" + std::string(indent, ' ') + "\t"; }

// The text between `from` (included) and `to` (excluded), or "(missing)".
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  // The end is looked for from the start label onwards, so an earlier copy of `to` does not count.
  // A found block begins with `from`, so it cannot be mistaken for "(missing)" with the labels
  // used here.
  size_t b = text.find(from);
  if (b == std::string::npos) return "(missing)";
  size_t e = text.find(to, b);
  if (e == std::string::npos) return "(missing)";
  return text.substr(b, e - b);
}

// The URLs of one address line and its continuation rows.
std::vector<std::string> addressRows(const std::string& block, const std::string& label,
                                     int indent) {
  std::vector<std::string> out;
  // Only the length of label is used, so block must really begin with it; substr throws if block
  // is shorter. The caller therefore rules out "(missing)" first.
  std::string rest = block.substr(label.size());
  const std::string sep = row(indent);
  // "A" + sep + "B" gives {"A", "B"}. Without a separator the whole rest is one element, so an
  // empty block yields one empty string, not an empty vector.
  for (size_t pos = 0;;) {
    size_t next = rest.find(sep, pos);
    out.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + sep.size();
  }
  return out;
}

TEST(BannerOutput, FromTheCommandLine) {
  TempDir tmp;
  const std::string a = tmp.mkdir("a"), b = tmp.mkdir("b"), c = tmp.mkdir("c");
  // 110 bytes in all: rows of 53, 53 and 4.
  std::string logDir = tmp.path() + "/";
  // Below 100 bytes the padding adds at least 11 letters, and 110 minus the size cannot wrap
  // around.
  if (logDir.size() >= 100) GTEST_SKIP() << "temporary directory path too long: " << logDir;
  logDir += std::string(110 - logDir.size(), 'L');
  TavuServer s({"--path=" + a + "|" + b + "|" + c,
                "--allow=not(192.168.1.2 - 192.168.1.10, 192.169.1.222)",
                "--rule= ::r|alice:PWD:rw:docs:|bob:PWD2:d:*:r ", "--log=" + logDir});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string out = s.out();
  const std::string port = std::to_string(s.port());

  EXPECT_EQ(out.substr(0, 43), "\n*****************************************\n");
  // Masks print expanded: alice's rw as RW, bob's d as RWD, and alice's empty mask for docs as
  // "_". Accounts start at indent 16, their directories at 24.
  const std::string expected =
      "- Listening port: \t" + port + "\n" +                                   //
      "- Shared directory: \t" + a + row(20) + b + row(20) + c + "\n" +        //
      "- Allowed addresses: \tBans:" + row(24) + "192.168.1.2-192.168.1.10" +  //
      row(24) + "192.169.1.222\n" +                                            //
      "- Access rules: \tGUEST:" + row(24) + "\"/\": R" +                      //
      row(16) + "alice:" + row(24) + "\"/\": RW" + row(24) + "\"/docs\": _" +  //
      row(16) + "bob:" + row(24) + "\"/*\": R" + row(24) + "\"/\": RWD\n" +    //
      "- Log directory: \t" + logDir.substr(0, 53) + row(18) + logDir.substr(53, 53) + row(18) +
      logDir.substr(106) + "\n";
  // The block runs up to the websites line, so an extra line among these would fail the comparison
  // too.
  EXPECT_EQ(between(out, "- Listening port:", "- Your websites:"), expected) << out;

  // One URL per local address, http with the port, in the same order on both lines.
  const std::string sites = between(out, "- Your websites:  \t", "\n- Webdav addresses:");
  const std::string dav = between(out, "- Webdav addresses:  \t", "\n\n\n");
  ASSERT_NE(sites, "(missing)") << out;
  ASSERT_NE(dav, "(missing)") << out;
  std::vector<std::string> siteRows = addressRows(sites, "- Your websites:  \t", 18);
  std::vector<std::string> davRows = addressRows(dav, "- Webdav addresses:  \t", 21);
  ASSERT_EQ(siteRows.size(), davRows.size());
  for (size_t i = 0; i < siteRows.size(); ++i) {
    if (siteRows.size() == 1 && siteRows[0].empty()) break;  // loopback only
    EXPECT_EQ(siteRows[i].rfind("http://", 0), 0u) << siteRows[i];
    EXPECT_NE(siteRows[i].find(":" + port), std::string::npos) << siteRows[i];
    EXPECT_EQ(davRows[i], siteRows[i] + "/webdav");
    EXPECT_EQ(siteRows[i].find("127."), std::string::npos) << siteRows[i];
  }
  EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n");
}

TEST(BannerOutput, ConfigurationFileOverrides) {
  TempDir tmp;
  const std::string cli = tmp.mkdir("cli"), x = tmp.mkdir("x"), y = tmp.mkdir("y");
  // The three spellings of path add up to one list, from which the directory that was not made
  // drops out. The log key sits under [other] and must have no effect.
  const std::string conf = tmp.write("tavu.ini",
                                     "; the command line loses\n"
                                     "path = " +
                                         x +
                                         "\n"
                                         "Path = " +
                                         tmp.file("nope") +
                                         "\n"
                                         "PATH = " +
                                         y +
                                         "\n"
                                         "allow = 10.0.0.1 , 10.0.0.5-10.0.0.9\n"
                                         "rule = root:`pw:rw\n"
                                         "rule = ::\n"
                                         "[other]\n"
                                         "log = " +
                                         tmp.file("ignored") + "\n");
  TavuServer s({"--path=" + cli, "--allow=not(1.2.3.4)", "--rule=old:pw:r",
                "--log=" + tmp.file("cli-logs"), "--file=" + conf});
  ASSERT_TRUE(s.ready()) << s.err();
  // The guest comes first although the file names root first. No log line may stand before the
  // websites, even though --log was given.
  const std::string expected = "- Shared directory: \t" + x + row(20) + y + "\n" +  //
                               "- Allowed addresses: \tAllow:" + row(24) + "10.0.0.1" + row(24) +
                               "10.0.0.5-10.0.0.9\n" + "- Access rules: \tGUEST:" + row(24) +
                               "\"/\": _" +  //
                               row(16) + "root:" + row(24) + "\"/\": RW\n";
  EXPECT_EQ(between(s.out(), "- Shared directory:", "- Your websites:"), expected) << s.out();
}

}  // namespace
