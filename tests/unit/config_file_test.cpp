/*
 * Feeds configuration files to parseConfigurationFile and checks what they leave in the
 * process-wide settings, accounts, address lists and shared directories. The fixture first fills
 * that state with values that differ from the ones in the files, so a value that was kept,
 * replaced or reset can be told apart. Files without faults go through apply(), and faulty ones
 * must return a line and a reason and leave the state as it was. The state is global, so the table
 * tests call SetUp again before each case.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "access/allow_ip.h"
#include "access/authority.h"
#include "config/settings.h"
#include "paths/mul_path_mgr.h"
#include "tavu_process.h"

namespace tavu {
namespace {

using Strings = std::vector<std::string>;

// Starts every test from the state a command line like
//   --path=<cli> --port=8000 --allow=not(10.0.0.1) --rule=old:pw:r --log=/var/log/tavu
// leaves behind.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Clears the four global stores first and then fills them, so nothing of an earlier test or case
  // remains. The table tests also call it by hand, which writes the same names into the same
  // temporary directory again.
  void SetUp() override {
    settings() = Settings{};
    authority() = Authority{};
    addressLists().clear();
    mulPathMgr() = MulPathMgr{};

    cliDir = tmp.mkdir("cli");
    dirA = tmp.mkdir("a");
    dirB = tmp.mkdir("b");
    certFile = tmp.write("cert.pem", "x");
    keyFile = tmp.write("key.pem", "x");

    Settings& s = settings();
    // Settings keep the texts as given, while the calls below put their parsed form into the
    // stores. Both have to be filled, because expectCommandLineState compares both.
    s.sharedDirsText = cliDir;
    s.listenPort = 8000;
    s.allowText = "not(10.0.0.1)";
    s.ruleText = "old:pw:r";
    s.logDir = "/var/log/tavu";
    ASSERT_TRUE(mulPathMgr().initMulPathMgr({cliDir}));
    ASSERT_TRUE(parseAllowAddresses(s.allowText));
    // This rule names no guest, so the guest keeps the rights of a new Authority, RWD on "/".
    ASSERT_TRUE(authority().parseAccessRules(s.ruleText));
  }

  // A file without faults: it must be taken.
  void apply(const std::string& content) {
    std::optional<ConfigFault> fault = parseConfigurationFile(tmp.write("tavu.ini", content));
    // The streamed message is evaluated only when the check fails, which is when fault holds a
    // value to read.
    EXPECT_FALSE(fault) << fault->line << ": " << fault->reason;
  }

  // One directory for each test, shared by all cases of its table, so each case's tavu.ini takes
  // the place of the one before.
  tavutest::TempDir tmp;
  std::string cliDir, dirA, dirB, certFile, keyFile;
};

// Cases that need a user whom file permissions hold back.
class ConfigFileUnprivileged : public ConfigFileTest {};

// What a command line like the one of SetUp left behind is still in force.
void expectCommandLineState(const std::string& cliDir) {
  const Settings& s = settings();
  EXPECT_EQ(s.listenPort, 8000u);
  EXPECT_EQ(s.logDir, "/var/log/tavu");
  // This value, the image preview, the session timeout and the certificate are not set by SetUp,
  // so they must equal the defaults of Settings{}.
  EXPECT_EQ(s.folderDownload, "enable");
  EXPECT_TRUE(s.imagePreview);
  EXPECT_EQ(s.sessionTimeout, 30);
  EXPECT_EQ(s.sslCertFile, "");
  EXPECT_EQ(s.ruleText, "old:pw:r");
  EXPECT_EQ(s.allowText, "not(10.0.0.1)");
  EXPECT_EQ(s.sharedDirsText, cliDir);
  EXPECT_EQ(mulPathMgr().SubRootPaths, Strings{cliDir});
  EXPECT_EQ(addressLists().banList, Strings{"10.0.0.1"});
  EXPECT_TRUE(addressLists().allowList.empty());
  EXPECT_EQ(authority().accounts, (std::map<std::string, std::string>{{"old", "pw"}}));
  // The empty name stands for the guest.
  EXPECT_EQ(authority().getAccessMask("", "/"), "RWD");
}

// An empty name means there is no file to read and is no fault, unlike the name of a missing file.
TEST_F(ConfigFileTest, NoFileNameReadsNothing) {
  EXPECT_FALSE(parseConfigurationFile(""));
  expectCommandLineState(cliDir);
}

struct FaultCase {
  std::string content;
  // Counted from 1, with blank lines included. For a value that spans lines it is the line where
  // the quote was opened, and for a key given several times it is the line that holds the faulty
  // entry.
  size_t line;
  std::string reason;  // the whole reason, or its start when it ends in "..."
};

// Each fault names its line and reason, and the state of the command line stays whole, also
// where good keys came before the fault.
TEST_F(ConfigFileTest, FaultsNameLineAndReasonAndChangeNothing) {
  const std::string good = "port = 9000\nlog = elsewhere\nimage.preview = off\n";
  const std::vector<FaultCase> cases = {
      {"port = 9000\nport 8080\n", 2,
       "the line is neither \"key = value\" nor a [section] header nor a comment"},
      {"port = 9000\n= x\n", 2, "the line has no key name before \"=\""},
      {"port = 9000\n[server\n", 2, "the section header has no closing \"]\""},
      {"port = 9000\nrule = `a:b:rw\nmore\n", 2,
       "the backquote opened on this line is never closed"},
      {"html.notice = \"\"\"x\n", 1, "the triple quote \"\"\" opened on this line is never closed"},
      {"[server]\nbad line\n", 2,
       "the line is neither \"key = value\" nor a [section] header nor a comment"},
      {good + "rules = ::r\n", 4, "unknown key \"rules\" (the keys are path, port, ..."},
      {good + "Path.Extra = x\n", 4, "unknown key \"path.extra\"..."},
      {"port = 0x1F90\n", 1, "the port \"0x1F90\" is not a decimal number from 1 to 65535"},
      {"port = 0\n", 1, "the port \"0\" is not a decimal number from 1 to 65535"},
      {"port = -1\n", 1, "the port \"-1\" is not..."},
      {"port = 65536\n", 1, "the port \"65536\" is not..."},
      {"port = 80 80\n", 1, "the port \"80 80\" is not..."},
      {"image.preview = maybe\n", 1,
       "image.preview \"maybe\" is none of true/false, yes/no, on/off, 1/0"},
      {"image.preview = 2\n", 1, "image.preview \"2\" is none of..."},
      {"folder.download = Leaves\n", 1,
       "folder.download \"Leaves\" is none of enable, disable, leaf"},
      {"session.timeout = -5\n", 1,
       "session.timeout \"-5\" is not a whole number of minutes from 1 to 2147483647"},
      {"session.timeout = 0\nsession.timeout = 10\n", 1, "session.timeout \"0\" is not..."},
      {"session.timeout = ten\n", 1, "session.timeout \"ten\" is not..."},
      {"session.timeout = 1.5\n", 1, "session.timeout \"1.5\" is not..."},
      {"session.timeout = 2147483648\n", 1, "session.timeout \"2147483648\" is not..."},
      {good + "allow = 1.2.3.4,bad,5.6.7.8\n", 4,
       "the address list is not valid: \"bad\" is not an IPv4 address"},
      {"allow = 1.2.3.9-1.2.3.1\n", 1,
       "the address list is not valid: the range \"1.2.3.9-1.2.3.1\" ends before it starts"},
      {"allow = not(1.2.3.4\n", 1,
       "the address list is not valid: the black list \"not(\" has no closing \")\""},
      {"rule = root:pa#ss:rw\n", 1,
       "the rule is not valid: the entry for \"root\": the mask field is missing (the text "
       "from \"#\" on is a comment: write the value between backquotes to keep it)"},
      {"rule = ::r\nrule = ann:pw:rw|bob:pw:rx\n", 2,
       "the rule is not valid: the entry for \"bob\": the mask \"rx\" holds a letter other "
       "than r, w and d"},
      {"rule = ann:pw:rw\n\nrule = ::r|ann:pw2:r\n", 3,
       "the rule is not valid: the account \"ann\" is defined twice"},
      {"rule = ::r\nrule = ann:pw:rw:docs\n", 2,
       "the rule is not valid: the entry for \"ann\": the directory \"docs\" has no mask "
       "field"},
      {"rule = :pw:r\n", 1, "the rule is not valid: an entry has a password but no account name"},
      {"rule = ann::r\n", 1, "the rule is not valid: the entry for \"ann\": the password is empty"},
      {"rule = ann\n", 1,
       "the rule is not valid: the entry for \"ann\": the password and mask fields are missing"},
      {"path = " + tmp.file("nope") + "\npath = " + certFile + "\n", 1,
       "no directory of path is usable: \"" + tmp.file("nope") + "\": no such directory; \"" +
           certFile + "\": not a directory"},
      {"path = |\n", 1, "no directory of path is usable: no directory is named"},
      {"ssl.cert = " + tmp.path() + "\n", 1,
       "ssl.cert \"" + tmp.path() + "\" cannot be read: is a directory"},
      {"ssl.cert = " + certFile + "\nssl.key = " + tmp.file("missing.pem") + "\n", 2,
       "ssl.key \"" + tmp.file("missing.pem") + "\" cannot be read: no such file or directory"},
      // The earliest fault in the file is the one reported, whatever the key.
      {"session.timeout = 0\nport = 0\n", 1, "session.timeout \"0\" is not..."},
      {"bogus = 1\nport = 0\n", 1, "unknown key \"bogus\"..."},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.content);
    // Run by hand so that every case begins from the full command-line state, even if the case
    // before it changed something.
    SetUp();
    std::optional<ConfigFault> fault = parseConfigurationFile(tmp.write("tavu.ini", c.content));
    // Has to stop the test, because the checks below read through fault.
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->line, c.line);
    // A reason ending in "..." is compared as a prefix without its three dots: "the port \"-1\" is
    // not..." accepts any text that starts with "the port \"-1\" is not".
    if (c.reason.ends_with("..."))
      EXPECT_TRUE(fault->reason.starts_with(c.reason.substr(0, c.reason.size() - 3)))
          << fault->reason;
    else
      EXPECT_EQ(fault->reason, c.reason);
    expectCommandLineState(cliDir);
  }
}

TEST_F(ConfigFileTest, FileThatCannotBeReadIsAFaultOfTheWholeFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tmp.file("missing.ini"), "the file cannot be read: no such file or directory"},
      {tmp.path(), "the file cannot be read: is a directory"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    std::optional<ConfigFault> fault = parseConfigurationFile(name);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->line, 0u);
    EXPECT_EQ(fault->reason, reason);
    EXPECT_EQ(configFaultMessage(name, *fault), "error in \"" + name + "\": " + reason);
    expectCommandLineState(cliDir);
  }
  // Any real line number is added after the file name.
  EXPECT_EQ(configFaultMessage("/etc/tavu/tavu.ini", {12, "unknown key \"rules\""}),
            "error in \"/etc/tavu/tavu.ini\", line 12: unknown key \"rules\"");
}

TEST_F(ConfigFileUnprivileged, FileWithoutReadPermissionIsAFault) {
  // Root passes the permission check, so the file would be read and no fault could appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string name = tmp.write("locked.ini", "port = 9000\n");
  // Mode 0 takes the read right from the owner too, and the owner is the user running the test.
  ASSERT_EQ(::chmod(name.c_str(), 0), 0);
  std::optional<ConfigFault> fault = parseConfigurationFile(name);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->reason, "the file cannot be read: permission denied");
  // The file itself is valid and asks for 9000, so 8000 shows that nothing of it was taken.
  EXPECT_EQ(settings().listenPort, 8000u);
}

struct KeyCase {
  std::string name;
  std::string content;
  // Called after the file was applied, so it reads the globals as the file left them. Some of
  // these capture the test's directories and files by reference, which works because the table
  // lives no longer than the test body.
  std::function<void()> check;
};

// Shows that keys differ in what a missing or empty value does. Without a port, or with an empty
// allow or rule, the command-line value stays, but a missing log or folder.download empties the
// setting. A path piece that is no directory is dropped as long as another piece is usable: in
// "<a> |<b>" the space stays part of the first piece, so only the second is shared.
TEST_F(ConfigFileTest, KeyEffects) {
  // Each case starts from the command-line state of SetUp.
  const std::vector<KeyCase> cases = {
      {"port in any letter case", "PORT = 8080\n", [] { EXPECT_EQ(settings().listenPort, 8080u); }},
      {"port in another section", "[server]\nport = 8080\n",
       [] { EXPECT_EQ(settings().listenPort, 8000u); }},
      {"port first occurrence counts", "port = 8080\nport = 9090\n",
       [] { EXPECT_EQ(settings().listenPort, 8080u); }},

      {"two path lines replace the table", "path = " + dirA + "\npath = " + dirB + "\n",
       [&] {
         // Both lines count, unlike a repeated port, and the directory from the command line is no
         // longer shared.
         EXPECT_EQ(mulPathMgr().SubRootPaths, (Strings{dirA, dirB}));
         // The kept text joins the lines with a bar, in file order.
         EXPECT_EQ(settings().sharedDirsText, dirA + "|" + dirB);
       }},
      {"spaces around bars stay in the pieces", "path = " + dirA + " |" + dirB + "\n",
       [&] { EXPECT_EQ(mulPathMgr().SubRootPaths, Strings{dirB}); }},

      {"allow spaces removed, lists replaced", "allow = 192.168.1.2 , 192.168.1.3\n",
       [] {
         EXPECT_TRUE(addressLists().banList.empty());
         EXPECT_EQ(addressLists().allowList, (Strings{"192.168.1.2", "192.168.1.3"}));
         EXPECT_EQ(settings().allowText, "192.168.1.2,192.168.1.3");
       }},
      {"allow empty keeps the lists", "allow = \n",
       [] { EXPECT_EQ(addressLists().banList, Strings{"10.0.0.1"}); }},

      {"rule without the guest resets the store", "rule = admin:secret:rwd\n",
       [] {
         // The account "old" is gone, so the file's rule replaces the store and is not merged into
         // it.
         EXPECT_EQ(authority().accounts, (std::map<std::string, std::string>{{"admin", "secret"}}));
         // The rule does not name the guest, who ends up with RW here, not the RWD that SetUp's
         // store gave.
         EXPECT_EQ(authority().getAccessMask("", "/"), "RW");
         EXPECT_EQ(authority().getAccessMask("admin", "/"), "RWD");
       }},
      {"rule lines joined with bars", "rule = ::\nrule = admin:secret:r\n",
       [] {
         // The entry "::" has an empty mask and takes all rights from the guest.
         EXPECT_EQ(authority().getAccessMask("", "/"), "");
         EXPECT_EQ(authority().accounts.count("admin"), 1u);
         EXPECT_EQ(settings().ruleText, "::|admin:secret:r");
       }},
      {"rule blank keeps the command-line store", "rule =   \n",
       [] {
         EXPECT_EQ(authority().accounts.count("old"), 1u);
         EXPECT_EQ(authority().getAccessMask("", "/"), "RWD");
       }},
      {"rule of Unicode white space keeps the command-line store", "rule = \u00a0\u3000\n",
       [] {
         // U+00A0 and U+3000 count as blank too, so the value is treated as missing, not parsed as
         // a faulty rule.
         EXPECT_EQ(authority().accounts.count("old"), 1u);
         EXPECT_EQ(authority().getAccessMask("", "/"), "RWD");
         EXPECT_EQ(settings().ruleText, "old:pw:r");
       }},
      {"backquoted rule keeps its hash", "rule = `root:pa#ss:rw`\n",
       [] {
         // Without the backquotes the text from "#" on is a comment, which leaves "root:pa" and
         // gives the missing-mask fault of the table above.
         EXPECT_EQ(authority().accounts, (std::map<std::string, std::string>{{"root", "pa#ss"}}));
       }},

      {"log missing turns the log file off", "port = 8080\n",
       [] { EXPECT_EQ(settings().logDir, ""); }},
      {"log relative is made absolute", "log = logs\n",
       [] { EXPECT_EQ(settings().logDir, makeAbsolute("logs").value()); }},

      {"ssl files that exist are taken", "ssl.cert = " + certFile + "\nssl.key = " + keyFile + "\n",
       [&] {
         EXPECT_EQ(settings().sslCertFile, certFile);
         EXPECT_EQ(settings().sslKeyFile, keyFile);
         // TLS needs both files: the next case sets only the key and finds it off.
         EXPECT_TRUE(settings().tlsOn());
       }},
      {"only the key accepted leaves TLS off", "ssl.key = " + keyFile + "\n",
       [] { EXPECT_FALSE(settings().tlsOn()); }},

      {"image.preview False turns previews off", "image.preview = False\n",
       [] { EXPECT_FALSE(settings().imagePreview); }},
      {"image.preview 0 turns them off", "image.preview = 0\n",
       [] { EXPECT_FALSE(settings().imagePreview); }},
      {"image.preview words in any case", "image.preview = NO\n",
       [] { EXPECT_FALSE(settings().imagePreview); }},
      {"image.preview on", "image.preview = On\n", [] { EXPECT_TRUE(settings().imagePreview); }},
      {"image.preview empty keeps them on", "image.preview =\n",
       [] { EXPECT_TRUE(settings().imagePreview); }},

      {"html.title first counts, notice set",
       "html.title = First\nhtml.title = Second\nhtml.notice = Hello # c\n",
       [] {
         EXPECT_EQ(settings().htmlTitle, "First");
         // The comment is cut off together with the space in front of it.
         EXPECT_EQ(settings().htmlNotice, "Hello");
       }},
      {"html.title empty keeps the default", "html.title = \"\"\n",
       [] { EXPECT_EQ(settings().htmlTitle, "Mola File Explorer"); }},

      {"folder.download lower-cased", "folder.download = LEAF\n",
       [] { EXPECT_EQ(settings().folderDownload, "leaf"); }},
      {"folder.download missing becomes empty", "port = 8080\n",
       [] { EXPECT_EQ(settings().folderDownload, ""); }},

      {"session.timeout positive", "session.timeout = 45\n",
       [] { EXPECT_EQ(settings().sessionTimeout, 45); }},
      {"session.timeout with plus sign", "session.timeout = +15\n",
       [] { EXPECT_EQ(settings().sessionTimeout, 15); }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys of one case would otherwise carry over into the next, such as a port of 8080 into
    // the case that expects 8000.
    SetUp();
    apply(c.content);
    c.check();
  }
}

TEST_F(ConfigFileTest, ImagePreviewAlwaysAssigned) {
  // Previews are on by default, so they are turned off first. Otherwise the check could not tell a
  // value assigned by the file from one left alone.
  settings().imagePreview = false;
  apply("port = 8080\n");
  EXPECT_TRUE(settings().imagePreview);
}

}  // namespace
}  // namespace tavu
