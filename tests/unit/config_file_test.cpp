/*
 * Writes small configuration files, runs parseConfigurationFile on them and checks what they do to
 * settings left by a command line. The results live in process-wide objects, reached through
 * settings(), authority(), addressLists() and mulPathMgr(), so SetUp has to rebuild them before a
 * check means anything. A key may replace the earlier value or leave it alone, and for some keys
 * even their absence assigns a value. A file that cannot be read or parsed must change nothing.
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
  // Also called by KeyEffects before each case. The directories must get the same names each time,
  // since the case texts are put together once, before those calls.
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

    // These are only the texts. The three calls further down turn them into the path table, the
    // address lists and the accounts that the checks read.
    Settings& s = settings();
    s.sharedDirsText = cliDir;
    s.listenPort = 8000;
    s.allowText = "not(10.0.0.1)";
    s.ruleText = "old:pw:r";
    s.logDir = "/var/log/tavu";
    ASSERT_TRUE(mulPathMgr().initMulPathMgr({cliDir}));
    ASSERT_TRUE(parseAllowAddresses(s.allowText));
    ASSERT_TRUE(authority().parseAccessRules(s.ruleText));
  }

  // Writes to the same file name on each call, so only the latest content counts.
  void apply(const std::string& content) { parseConfigurationFile(tmp.write("tavu.ini", content)); }

  tavutest::TempDir tmp;
  std::string cliDir, dirA, dirB, certFile, keyFile;
};

TEST_F(ConfigFileTest, UnusableFileChangesNothing) {
  // No name, a missing file, and a directory in place of a file.
  const Strings names = {"", tmp.file("missing.ini"), tmp.path()};
  // Each text starts with a valid port line. The port staying at 8000 shows that nothing is
  // applied before the whole file has been parsed.
  const Strings contents = {
      "port = 9000\nport 8080\n",      // key line without separator
      "port = 9000\n[server\n",        // header without bracket
      "port = 9000\nrule = `a:b:rw\n"  // unclosed literal
  };
  auto unchanged = [&] {
    const Settings& s = settings();
    EXPECT_EQ(s.listenPort, 8000u);
    EXPECT_EQ(s.logDir, "/var/log/tavu");
    // This check, the log directory and the preview flag tell more than they seem to: a readable
    // file without those keys would assign them, as the cases in KeyEffects show.
    EXPECT_EQ(s.folderDownload, "enable");
    EXPECT_TRUE(s.imagePreview);
    EXPECT_EQ(mulPathMgr().SubRootPaths, Strings{cliDir});
    EXPECT_EQ(addressLists().banList, Strings{"10.0.0.1"});
    EXPECT_EQ(authority().accounts.count("old"), 1u);
    // The rule for old does not mention the guest, whose name is empty, so the guest keeps the
    // rights of a fresh Authority.
    EXPECT_EQ(authority().getAccessMask("", "/"), "RWD");
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("file name: " + name);
    parseConfigurationFile(name);
    unchanged();
  }
  for (const std::string& content : contents) {
    SCOPED_TRACE("content: " + content);
    apply(content);
    unchanged();
  }
}

struct KeyCase {
  std::string name;
  std::string content;
  // Runs after the content has been applied; a lambda that compares paths reaches the fixture's
  // members through its capture.
  std::function<void()> check;
};

// A port of 8000 is the one from SetUp, so it means the line was ignored: 0x1F90 would be 8080 if
// hexadecimal were read, and 4294967296 is one more than 32 bits hold. A timeout of 30 is likewise
// the default. There 2147483648 is just past a signed 32-bit value, and a rejected first line
// still hides a valid second one.
TEST_F(ConfigFileTest, KeyEffects) {
  // Each case starts from the command-line state of SetUp.
  const std::vector<KeyCase> cases = {
      {"port in any letter case", "PORT = 8080\n", [] { EXPECT_EQ(settings().listenPort, 8080u); }},
      {"port in hexadecimal", "port = 0x1F90\n", [] { EXPECT_EQ(settings().listenPort, 8000u); }},
      {"port zero", "port = 0\n", [] { EXPECT_EQ(settings().listenPort, 8000u); }},
      {"port negative", "port = -1\n", [] { EXPECT_EQ(settings().listenPort, 8000u); }},
      {"port too large", "port = 4294967296\n", [] { EXPECT_EQ(settings().listenPort, 8000u); }},
      {"port in another section", "[server]\nport = 8080\n",
       [] { EXPECT_EQ(settings().listenPort, 8000u); }},
      {"port first occurrence counts", "port = 8080\nport = 9090\n",
       [] { EXPECT_EQ(settings().listenPort, 8080u); }},

      {"two path lines replace the table", "path = " + dirA + "\npath = " + dirB + "\n",
       [&] {
         // The command-line directory is gone and the order is that of the file; the text keeps
         // both values joined with a bar.
         EXPECT_EQ(mulPathMgr().SubRootPaths, (Strings{dirA, dirB}));
         EXPECT_EQ(settings().sharedDirsText, dirA + "|" + dirB);
       }},
      {"path naming nothing keeps the table", "path = " + tmp.file("nope") + "\n",
       [&] { EXPECT_EQ(mulPathMgr().SubRootPaths, Strings{cliDir}); }},
      {"spaces around bars stay in the pieces", "path = " + dirA + " |" + dirB + "\n",
       [&] { EXPECT_EQ(mulPathMgr().SubRootPaths, Strings{dirB}); }},

      {"allow spaces removed, lists replaced", "allow = 192.168.1.2 , 192.168.1.3\n",
       [] {
         // The earlier ban is gone as well, so the key replaces both lists and does not add to
         // them.
         EXPECT_TRUE(addressLists().banList.empty());
         EXPECT_EQ(addressLists().allowList, (Strings{"192.168.1.2", "192.168.1.3"}));
         EXPECT_EQ(settings().allowText, "192.168.1.2,192.168.1.3");
       }},
      {"allow empty keeps the lists", "allow = \n",
       [] { EXPECT_EQ(addressLists().banList, Strings{"10.0.0.1"}); }},
      {"allow invalid keeps what came before the fault", "allow = 1.2.3.4,bad,5.6.7.8\n",
       [] {
         EXPECT_TRUE(addressLists().banList.empty());
         EXPECT_EQ(addressLists().allowList, Strings{"1.2.3.4"});
       }},

      {"rule without the guest resets the store", "rule = admin:secret:rwd\n",
       [] {
         EXPECT_EQ(authority().accounts, (std::map<std::string, std::string>{{"admin", "secret"}}));
         // RW here against RWD after SetUp is how the tests tell a reset store from an untouched
         // one.
         EXPECT_EQ(authority().getAccessMask("", "/"), "RW");
         EXPECT_EQ(authority().getAccessMask("admin", "/"), "RWD");
       }},
      {"rule lines joined with bars", "rule = ::\nrule = admin:secret:r\n",
       [] {
         // The rule :: names the guest and grants nothing, which takes away even the RW that a
         // reset leaves. Finding admin too shows that both lines counted.
         EXPECT_EQ(authority().getAccessMask("", "/"), "");
         EXPECT_EQ(authority().accounts.count("admin"), 1u);
         EXPECT_EQ(settings().ruleText, "::|admin:secret:r");
       }},
      {"rule blank keeps the command-line store", "rule =   \n",
       [] {
         // The old account and RWD for the guest show that a blank value does not reset the store.
         EXPECT_EQ(authority().accounts.count("old"), 1u);
         EXPECT_EQ(authority().getAccessMask("", "/"), "RWD");
       }},
      {"rule of Unicode white space keeps the command-line store", "rule = \u00a0\u3000\n",
       [] {
         // U+00A0 and U+3000 count as blank too, although they are not ASCII spaces.
         EXPECT_EQ(authority().accounts.count("old"), 1u);
         EXPECT_EQ(authority().getAccessMask("", "/"), "RWD");
         EXPECT_EQ(settings().ruleText, "old:pw:r");
       }},
      {"hash in a plain rule value is a comment", "rule = root:pa#ss:rw\n",
       [] {
         // The value ends before the hash, leaving root:pa, which creates no account. The store
         // has been reset all the same, hence RW.
         EXPECT_TRUE(authority().accounts.empty());
         EXPECT_EQ(authority().getAccessMask("", "/"), "RW");
       }},
      {"backquoted rule keeps its hash", "rule = `root:pa#ss:rw`\n",
       [] {
         EXPECT_EQ(authority().accounts, (std::map<std::string, std::string>{{"root", "pa#ss"}}));
       }},

      {"log missing turns the log file off", "port = 8080\n",
       [] { EXPECT_EQ(settings().logDir, ""); }},
      {"log relative is made absolute", "log = logs\n",
       [] { EXPECT_EQ(settings().logDir, makeAbsolute("logs").value()); }},

      {"ssl files that exist are taken", "ssl.cert = " + certFile + "\nssl.key = " + keyFile + "\n",
       [&] {
         // TLS counts as on only with both files; the key alone, further down, is not enough.
         EXPECT_EQ(settings().sslCertFile, certFile);
         EXPECT_EQ(settings().sslKeyFile, keyFile);
         EXPECT_TRUE(settings().tlsOn());
       }},
      {"ssl directory or missing file is ignored",
       "ssl.cert = " + tmp.path() + "\nssl.key = " + tmp.file("missing.pem") + "\n",
       [] {
         EXPECT_EQ(settings().sslCertFile, "");
         EXPECT_EQ(settings().sslKeyFile, "");
       }},
      {"only the key accepted leaves TLS off", "ssl.key = " + keyFile + "\n",
       [] { EXPECT_FALSE(settings().tlsOn()); }},

      {"image.preview False turns previews off", "image.preview = False\n",
       [] { EXPECT_FALSE(settings().imagePreview); }},
      {"image.preview 0 leaves them on", "image.preview = 0\n",
       [] { EXPECT_TRUE(settings().imagePreview); }},

      {"html.title first counts, notice set",
       "html.title = First\nhtml.title = Second\nhtml.notice = Hello # c\n",
       [] {
         EXPECT_EQ(settings().htmlTitle, "First");
         // The comment and the space before it are cut off.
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
      {"session.timeout negative ignored", "session.timeout = -5\n",
       [] { EXPECT_EQ(settings().sessionTimeout, 30); }},
      {"session.timeout zero ignored, later lines too",
       "session.timeout = 0\nsession.timeout = 10\n",
       [] { EXPECT_EQ(settings().sessionTimeout, 30); }},
      {"session.timeout text ignored", "session.timeout = ten\n",
       [] { EXPECT_EQ(settings().sessionTimeout, 30); }},
      {"session.timeout beyond 32 bits ignored", "session.timeout = 2147483648\n",
       [] { EXPECT_EQ(settings().sessionTimeout, 30); }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest ran this once before the body, which gave the case texts their directories; running it
    // again removes what the previous case changed.
    SetUp();
    apply(c.content);
    c.check();
  }
}

TEST_F(ConfigFileTest, ImagePreviewAlwaysAssigned) {
  // Stands for previews switched off earlier. A file without the key turns them on again, so the
  // old value does not survive.
  settings().imagePreview = false;
  apply("port = 8080\n");
  EXPECT_TRUE(settings().imagePreview);
}

}  // namespace
}  // namespace tavu
