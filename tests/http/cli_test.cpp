// The command line as a user meets it: help and version output, syntax errors, the value
// checks in their order, the configuration file and the port probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using tavutest::runTavu;
using tavutest::TempDir;

namespace {

using Args = std::vector<std::string>;

// Runs the program as a child process and checks its exit code, standard error and standard
// output, mostly to the byte. Tests of refused input are tables of arguments with the expected
// code: 1 for syntax, 2 for a port that cannot be listened on, 3 for a bad value. Many cases carry
// two faults at once, so that the one reported shows which check runs first. The last two tests
// keep a server running and judge the options by its HTTP answers and its log.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The size test must come first: for a shorter s the unsigned subtraction would wrap and compare
// would throw.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// getline drops the newline and gives no empty element after a final one, but blank lines in the
// middle stay. Help relies on this when it picks a line by index.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string{} : s.substr(b);
}

// Holds a TCP port on all IPv4 addresses for as long as it lives.
class HeldPort {
 public:
  // If bind or listen fails, port_ stays 0, so the user of this class must check port() before
  // relying on it.
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
    // then tells which one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time and release the
  // port too early.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// Base 16 gives upper-case hex and any other base gives octal, both without a prefix, which
// callers add. For example 8080 becomes "1F90" or "17620".
std::string toBase(unsigned v, int base) {
  char buf[32];
  std::snprintf(buf, sizeof buf, base == 16 ? "%X" : "%o", v);
  return buf;
}

TEST(Cli, Help) {
  for (const char* flag : {"--help", "--help-long"}) {
    SCOPED_TRACE(flag);
    // Help is a success, yet its text is expected on standard error, with standard output left
    // empty. --help-man does the reverse.
    auto r = runTavu({flag});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(startsWith(r.err, "usage: tavu [<flags>]\n\nFlags:\n")) << r.err;

    // Entries in table order, each flag once, the hidden help flags not listed.
    const std::vector<std::string> labels = {
        "--help",      "--path=DIRECTORIES", "--port=PORT", "--allow=LIST",
        "--rule=LIST", "--log=DIRECTORY",    "--file=FILE", "--version"};
    // A label is what stands between the two leading spaces and the next space: "  --port=PORT
    // HTTP" gives "--port=PORT". The configuration keys of the long help have no dashes, so they
    // are not collected.
    std::vector<std::string> seen;
    for (const std::string& l : lines(r.err))
      if (startsWith(l, "  --")) seen.push_back(l.substr(2, l.find(' ', 2) - 2));
    EXPECT_EQ(seen, labels);

    // Every line of a help text appears as written, continuation lines in the help column.
    const std::vector<std::string> texts = {
        "Show context-sensitive help (also try --help-long and --help-man).",
        "Directories where store shared files, separated by '|'.",
        "HTTP listening port(Default is 80).",
        "Allowed IPv4 addresses(Allow any address by default).",
        "White list mode: \"listitem1[,listitem2,...]\"",
        "e.g. \"192.168.1.2-192.168.1.10,192.169.1.222\" allows this 10 addresses.",
        "Black list mode: \"not(listitem1[,listitem2,...])\"",
        "e.g. \"not(192.168.1.2-192.168.1.10,192.169.1.222)\" bans this 10 addresses!",
        "Access rules(anybody can access any thing by default).",
        "List defines like:\"USER:PWD:MASK[:DIR:MASK...][|...]\":",
        " 1,USER and PWD is account name and password",
        " 2,MASK:''=NO present,'r'=read,'w'=write,'d'=delete",
        " 3,r=view+download,w=r+upload+create+rename,d=w+delete",
        " 4,DIR is directory name, allows wildcard('*' & '?')",
        " 5,The 3rd field is access mask of shared root directory",
        " 6,The optional fields is pairs of sub-directory and mask",
        " 7,The optional sub-directory's mask overwrite parent's",
        " 8,You should avoid '|' ':' and white space(exclude DIR)",
        "For instance:",
        "\"::|root:480917:rw\" bans guest, and defines a account 'root' can do anything",
        "Log directory. Empty value will disable log.",
        "A configuration file which overwrites & enhence the settings.",
        "Show application version.",
    };
    const std::string first = lines(r.err)[3];
    const size_t column = first.find("Show context");
    ASSERT_NE(column, std::string::npos);
    for (const std::string& t : texts) {
      bool found = false;
      // The rest of the line from that column on must equal the text, so trailing characters fail
      // as well. The size test keeps compare from throwing on short lines.
      for (const std::string& l : lines(r.err))
        if (l.size() > column && l.compare(column, std::string::npos, t) == 0) found = true;
      EXPECT_TRUE(found) << "missing help line: " << t << "\n" << r.err;
    }
  }
}

// The long help is the short one plus the configuration keys and the exit codes.
TEST(Cli, HelpLongAddsConfigurationAndExitCodes) {
  auto shortHelp = runTavu({"--help"});
  auto longHelp = runTavu({"--help-long"});
  ASSERT_EQ(longHelp.exitCode, 0);
  // The whole short help must be a prefix of the long one, so additions may only go at its end.
  EXPECT_TRUE(startsWith(longHelp.err, shortHelp.err));
  for (const char* key : {"\n  session.timeout ", "\n  folder.download ", "\n  ssl.cert ",
                          "\nExit codes:\n", "\n  3  invalid --path"})
    EXPECT_NE(longHelp.err.find(key), std::string::npos) << key;
}

// The page is roff source, in which the dashes of a flag are written as "\-".
TEST(Cli, HelpMan) {
  auto r = runTavu({"--help-man"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(startsWith(r.out, ".TH ")) << r.out;
  for (const char* needle : {".SH", "\\-\\-path=DIRECTORIES", "\\-\\-version",
                             "Log directory. Empty value will disable log."})
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
}

// The manual page and the long help are printed from the same sections: each names every
// configuration key, the files and the exit codes.
TEST(Cli, HelpManAndLongHelpNameTheSameItems) {
  auto man = runTavu({"--help-man"});
  auto longHelp = runTavu({"--help-long"});
  ASSERT_EQ(man.exitCode, 0);
  ASSERT_EQ(longHelp.exitCode, 0);
  // The last item, "3", is an exit code; the others are configuration keys, a file and an
  // environment variable.
  const std::vector<std::string> items = {"path",
                                          "port",
                                          "allow",
                                          "rule",
                                          "log",
                                          "ssl.cert",
                                          "ssl.key",
                                          "image.preview",
                                          "html.title",
                                          "html.notice",
                                          "folder.download",
                                          "session.timeout",
                                          "$HOME/.tavu/token.key",
                                          "TAVU_VERSION_URL",
                                          "3"};
  for (const std::string& term : items) {
    SCOPED_TRACE(term);
    // The space after the term makes it a whole word, and the two leading spaces without dashes
    // keep "path" from matching the --path flag.
    EXPECT_NE(longHelp.err.find("\n  " + term + " "), std::string::npos);
    EXPECT_NE(man.out.find(".TP\n\\fB" + term + "\\fR\n"), std::string::npos);
  }
  for (const char* section :
       {".SH \"DESCRIPTION\"\n", ".SH \"FLAGS\"\n", ".SH \"CONFIGURATION FILE\"\n",
        ".SH \"FILES\"\n", ".SH \"ENVIRONMENT\"\n", ".SH \"EXIT STATUS\"\n"})
    EXPECT_NE(man.out.find(section), std::string::npos) << section;
}

TEST(Cli, VersionBeforeAnyValueCheck) {
  // The bad values would be refused without --version, as the first is with exit code 3 in
  // ValueChecksInOrder. Here they must not matter, whichever side of the flag they stand on.
  const std::vector<Args> cases = {
      {"--version"},
      {"--path=/nonexistent/tavu", "--version"},
      {"--version", "--allow=bad", "--rule=bad", "--file=/nonexistent.ini"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args.back());
    auto r = runTavu(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "1.10\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, SyntaxErrors) {
  // The number limit is that of 32 bits: 4294967296 and 0x100000000 are one too large and fail
  // here, while 4294967295 parses and fails only at the port probe. A leading 0 selects octal, so
  // "08" has a digit out of range.
  const std::vector<Args> cases = {
      {"--bogus"},
      {"-p", "80"},
      {"--port=1", "--port", "2"},
      {"--version", "--version"},
      {"--path"},                   // missing value at the end
      {"--path", "--port=80"},      // a flag is not a value
      {"extra"},                    // positional argument
      {"--path=.", "--", "extra"},  // positional after the end of flags
      {"--version=1"},              // flag without value given one
      {"--port=abc"},
      {"--port="},
      {"--port=-1"},
      {"--port= 80"},
      {"--port=4294967296"},
      {"--port=0x100000000"},
      {"--port=08"},  // not octal
      {"--port=0x"},
      {"--port=0xZ"},
  };
  for (const Args& args : cases) {
    // The arguments are joined for the trace because the last one alone, such as "80" or "extra",
    // would not tell the cases apart.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = runTavu(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(startsWith(r.err, "tavu: error: ")) << r.err;
    EXPECT_TRUE(endsWith(r.err, ", try --help\n")) << r.err;
    // One newline, together with the fixed start and end, means the message is a single line and
    // the full help is not printed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// One refused command line with its exit code and the exact standard error. The tests using it
// also expect nothing on standard output.
struct Rejection {
  Args args;
  int exitCode;
  std::string err;
};

TEST(Cli, ValueChecksInOrder) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  const std::string rescue = tmp.write("rescue.ini", "path = " + dir + "\n");
  const std::string nope = tmp.file("nope"), nope2 = tmp.file("nope2");
  const std::string file = tmp.write("file.txt", "x");
  // The fixed line naming the flag, then the reason.
  const std::vector<Rejection> cases = {
      {{"--path="}, 3, "error on --path=\"\"\nno directory is named\n"},
      {{"--path", "|"}, 3, "error on --path=\"|\"\nno directory is named\n"},
      {{"--path=" + nope + "|" + file},
       3,
       "error on --path=\"" + nope + "|" + file + "\"\n\"" + nope + "\": no such directory; \"" +
           file + "\": not a directory\n"},
      {{"--path=/nonexistent/tavu", "--file=" + rescue},
       3,
       "error on --path=\"/nonexistent/tavu\"\n\"/nonexistent/tavu\": no such directory\n"},
      {{"--path=/nonexistent/tavu", "--allow=bad", "--rule=bad"},
       3,
       "error on --path=\"/nonexistent/tavu\"\n\"/nonexistent/tavu\": no such directory\n"},
      {{"--path=" + dir, "--allow=192.168.1.2 , 300.1.1.1"},
       3,
       "error on --allow=\"192.168.1.2,300.1.1.1\"\n\"300.1.1.1\" is not an IPv4 address\n"},
      {{"--path=" + dir, "--allow=bad", "--rule=bad"},
       3,
       "error on --allow=\"bad\"\n\"bad\" is not an IPv4 address\n"},
      {{"--path=" + dir, "--rule= \t bad:rule \n"},
       3,
       "error on --rule=\"bad:rule\"\nthe entry for \"bad\": the mask field is missing\n"},
      // Unicode white space too: the message shows what the parser was given.
      {{"--path=" + dir, "--rule=\u00a0 bad\u3000"},
       3,
       "error on --rule=\"bad\"\nthe entry for \"bad\": the password and mask fields are "
       "missing\n"},
      {{"--path=" + dir, "--rule=::r|ann:pw:rw|ann:pw2:r"},
       3,
       "error on --rule=\"::r|ann:pw:rw|ann:pw2:r\"\nthe account \"ann\" is defined twice\n"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = runTavu(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A log directory cannot be made absolute only when the working directory is gone; a small
// wrapper removes it before it starts the program.
TEST(Cli, LogCheckComesAfterAllowAndBeforeRule) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  const std::string wrapper = tmp.write(
      "gone.sh",
      "#!/bin/sh\nmkdir \"$GONE\" && cd \"$GONE\" && rmdir \"$GONE\" && exec \"$REAL\" \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  const std::string real = tavutest::tavuBinary();
  const char* before = std::getenv("TAVU_BINARY");
  const std::string saved = before ? before : "";
  setenv("TAVU_BINARY", wrapper.c_str(), 1);
  const tavutest::Env env = {{"GONE", tmp.file("gone")}, {"REAL", real}};
  const std::string logIni = tmp.write("log.ini", "rule = ::r\nlog = logs\n");
  const std::vector<Rejection> cases = {
      {{"--path=" + dir, "--log=logs", "--rule=bad"},
       3,
       "error on --log=\"logs\"\nthe working directory cannot be read: no such file or "
       "directory\n"},
      {{"--path=" + dir, "--allow=bad", "--log=logs"},
       3,
       "error on --allow=\"bad\"\n\"bad\" is not an IPv4 address\n"},
      {{"--path=" + dir, "--file=" + logIni},
       3,
       "error in \"" + logIni +
           "\", line 2: the log directory \"logs\" cannot be made absolute: "
           "the working directory cannot be read: no such file or directory\n"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = runTavu(c.args, env);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  if (saved.empty())
    unsetenv("TAVU_BINARY");
  else
    setenv("TAVU_BINARY", saved.c_str(), 1);
}

struct FileFault {
  std::string content;  // nullptr-like: empty names the file that is not there
  size_t line;
  std::string reason;
};

// A configuration file with an error stops the start with one line naming the file, the line
// and the reason, exit code 3 and nothing on standard output. The port the command line names
// is held, so a file that got past the checks would end with exit code 2 instead.
TEST(Cli, ConfigurationFileErrorsStopTheStart) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  HeldPort held;
  ASSERT_NE(held.port(), 0u);
  const std::string free = std::to_string(tavutest::freePort());
  const std::string keys =
      "path, port, allow, rule, log, ssl.cert, ssl.key, image.preview, html.title, html.notice, "
      "folder.download, session.timeout";
  const std::vector<FileFault> cases = {
      // As a new user wrote it: a good port and rule, then a line without "=".
      {"port = " + free + "\nrule = ::r\nguest can read\n", 3,
       "the line is neither \"key = value\" nor a [section] header nor a comment"},
      {"# tavu\n[server\nport = " + free + "\n", 2, "the section header has no closing \"]\""},
      {"html.notice = `Closed on\nSunday\n", 1,
       "the backquote opened on this line is never closed"},
      {"html.title = \"\"\"Files\n", 1,
       "the triple quote \"\"\" opened on this line is never closed"},
      {"port = " + free + "\nrules = ::r\n", 2,
       "unknown key \"rules\" (the keys are " + keys + ")"},
      {"port = 70000\n", 1, "the port \"70000\" is not a decimal number from 1 to 65535"},
      {"port = 0x1F90\n", 1, "the port \"0x1F90\" is not a decimal number from 1 to 65535"},
      {"image.preview = nein\n", 1,
       "image.preview \"nein\" is none of true/false, yes/no, on/off, 1/0"},
      {"folder.download = sometimes\n", 1,
       "folder.download \"sometimes\" is none of enable, disable, leaf"},
      {"session.timeout = 0\n", 1,
       "session.timeout \"0\" is not a whole number of minutes from 1 to 2147483647"},
      {"rule = ::r\nrule = admin:pa#ss:rwd\n", 2,
       "the rule is not valid: the entry for \"admin\": the mask field is missing (the text "
       "from \"#\" on is a comment: write the value between backquotes to keep it)"},
      {"allow = 10.0.0.1, 10.0.0.256\n", 1,
       "the address list is not valid: \"10.0.0.256\" is not an IPv4 address"},
      {"path = " + tmp.file("nope") + "\n", 1,
       "no directory of path is usable: \"" + tmp.file("nope") + "\": no such directory"},
      {"ssl.cert = " + tmp.file("cert.pem") + "\nssl.key = " + tmp.file("key.pem") + "\n", 1,
       "ssl.cert \"" + tmp.file("cert.pem") + "\" cannot be read: no such file or directory"},
  };
  for (const FileFault& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string ini = tmp.write("tavu.ini", c.content);
    auto r = runTavu({"--path=" + dir, "--port=" + std::to_string(held.port()), "--file=" + ini});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err,
              "error in \"" + ini + "\", line " + std::to_string(c.line) + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A file that cannot be read at all has no line to name.
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {tmp.file("missing.ini"), "no such file or directory"}, {dir, "is a directory"}}) {
    SCOPED_TRACE(name);
    auto r = runTavu({"--path=" + dir, "--port=" + std::to_string(held.port()), "--file=" + name});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "error in \"" + name + "\": the file cannot be read: " + why + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Everything a file may do without an error still reads as it always did: comments, quotes,
// literals, continuation lines, letter case, the first occurrence of a key, empty values that
// keep the command line's, and other sections with whatever they hold.
TEST(Cli, GoodConfigurationFileReadsAsBefore) {
  TempDir tmp;
  const std::string cli = tmp.mkdir("cli"), x = tmp.mkdir("x"), y = tmp.mkdir("y");
  const std::string logs = tmp.file("logs");
  const std::string ini = tmp.write("tavu.ini",
                                    "\xEF\xBB\xBF; shared folders\n"
                                    "path = " +
                                        x +
                                        "|\\\n"
                                        "       " +
                                        y +
                                        "   # and the other\n"
                                        "PORT =\n"
                                        "allow: 127.0.0.1 , 127.0.0.2  ; loopback only\n"
                                        "rule = ::r # the guest reads\n"
                                        "Rule = `ann:pa#ss;1:rw`\n"
                                        "log = \"" +
                                        logs +
                                        "\"\n"
                                        "html.title = 'First title'\n"
                                        "html.title = Second title\n"
                                        "html.notice =\n"
                                        "image.preview = FALSE\n"
                                        "folder.download = Leaf\n"
                                        "session.timeout = +45\n"
                                        "[other]\n"
                                        "rules = whatever\n"
                                        "port = not a number\n"
                                        "[DEFAULT]\n"
                                        "ssl.cert =\n");
  tavutest::TavuServer server({"--path=" + cli, "--file=" + ini});
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string out = server.out();
  for (const std::string& line :
       {"- Shared directory: \t" + x + "\n" + std::string(20, ' ') + "\t" + y + "\n",
        "- Allowed addresses: \tAllow:\n" + std::string(24, ' ') + "\t127.0.0.1\n" +
            std::string(24, ' ') + "\t127.0.0.2\n",
        "- Access rules: \tGUEST:\n" + std::string(24, ' ') + "\t\"/\": R\n" +
            std::string(16, ' ') + "\tann:\n" + std::string(24, ' ') + "\t\"/\": RW\n",
        "- Log directory: \t" + logs + "\n",
        "- Listening port: \t" + std::to_string(server.port()) + "\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(server.err(), "");  // the guest only reads: nothing to warn about
  auto page = tavutest::request(server.port(), "GET", "/");
  EXPECT_NE(page.body.find("document.title = 'First title';"), std::string::npos);
  EXPECT_FALSE(tavutest::loginCookie(server.port(), "ann", "pa#ss;1").empty());
}

// Start-up warns on standard error, after the banner and apart from it, wherever the guest
// may change files; a guest that only reads gets no warning.
TEST(Cli, WarningWhenTheGuestMayChangeFiles) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  const std::string head = "warning: the guest (anyone, without logging in) may change files: ";
  const std::string advice =
      "; a rule such as \"::r\" (--rule or the rule key) lets the guest only read\n";
  struct Case {
    Args args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, head + "\"/\": RWD" + advice},
      {{"--rule=::r|admin:pw:rwd"}, ""},
      {{"--rule=::"}, ""},
      {{"--file=" + tmp.write("up.ini", "rule = ::r:upload*:rw\n")},
       head + "\"/upload*\": RW" + advice},
      // The file's rule replaces the command line's; without a guest entry the guest has "RW".
      {{"--rule=::r", "--file=" + tmp.write("admin.ini", "rule = admin:pw:rwd\n")},
       head + "\"/\": RW" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Args args = c.args;
    args.push_back("--path=" + dir);
    tavutest::TavuServer server(args);
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_EQ(server.err(), c.err);
    EXPECT_EQ(server.out().find("warning"), std::string::npos);
    EXPECT_EQ(server.out().substr(0, 43), "\n" + std::string(41, '*') + "\n");
  }
}

// The probe reports the port the server would use, so a held port shows which value won.
TEST(Cli, PortProbe) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  HeldPort held;
  ASSERT_NE(held.port(), 0u);
  const std::string p = std::to_string(held.port());
  const unsigned free = tavutest::freePort();
  const std::string override = tmp.write("port.ini", "PORT = " + p + "\n");
  const std::string keeps = tmp.write("keeps.ini", "port =\nhtml.title = t\n");
  const std::string held_ = "listen on " + p + " fail\naddress already in use\n";
  const std::vector<Rejection> cases = {
      {{"--port=" + p}, 2, held_},
      {{"--port", "0x" + toBase(held.port(), 16)}, 2, held_},
      {{"--port=0" + toBase(held.port(), 8)}, 2, held_},
      {{"--port=" + std::to_string(free), "--file=" + override}, 2, held_},
      {{"--port=" + p, "--file=" + keeps}, 2, held_},
      {{"--port=65536"}, 2, "listen on 65536 fail\na port number is at most 65535\n"},
      {{"--port=4294967295"}, 2, "listen on 4294967295 fail\na port number is at most 65535\n"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.args.back());
    Args args = c.args;
    args.push_back("--path=" + dir);
    auto r = runTavu(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Each value given on the command line shows in what the running server does.
TEST(Cli, CommandLineValuesTakeEffect) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  tmp.write("share/f.txt", "shared file");
  const std::string logs = tmp.file("logs");
  // The spaces around the allow and rule values must be stripped for these to work.
  tavutest::TavuServer server({"--path", dir + "|" + tmp.file("nope"), "--allow=127.0.0.1 ",
                               "--rule= ::r|bob:pw:rwd ", "--log=" + logs});
  ASSERT_TRUE(server.ready()) << server.err();
  const unsigned port = server.port();

  // --path: the one usable directory is the share, alone (its entries are the root's).
  auto r = tavutest::request(port, "GET", "/tavu/shared/f.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "shared file");
  r = tavutest::request(port, "GET", "/tavu/files?filepath=%2F");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"f.txt\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("nope"), std::string::npos) << r.body;
  // --rule: the guest only reads, bob may write.
  r = tavutest::request(port, "POST", "/tavu/newdir", {tavutest::kFormType}, "filepath=guest");
  // A missing right answers with JSON, whereas an address that is not allowed gets the plain
  // "Forbidden" further down.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"has no privilege"})");
  const std::string bob = tavutest::loginCookie(port, "bob", "pw");
  ASSERT_FALSE(bob.empty());
  r = tavutest::request(port, "POST", "/tavu/newdir", {tavutest::kFormType, bob}, "filepath=bob");
  EXPECT_EQ(r.status, 201) << r.body;
  struct stat st {};
  // The file system confirms both answers: bob's directory exists and the refused one was not
  // made.
  EXPECT_EQ(stat((dir + "/bob").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/guest").c_str(), &st), 0);
  // --log: the operation log is written to ops.log in that directory as well.
  EXPECT_TRUE(tavutest::eventually([&] {
    std::string ops = tavutest::readFile(logs + "/ops.log");
    return ops.find("127.0.0.1 - user() download '/f.txt'\r\n") != std::string::npos &&
           ops.find("127.0.0.1 - user(bob) created directory 'bob'\r\n") != std::string::npos;
  })) << tavutest::readFile(logs + "/ops.log");

  // --allow: the same server with a list that leaves loopback out refuses it.
  tavutest::TavuServer refusing({"--path=" + dir, "--allow=127.0.0.2"});
  ASSERT_TRUE(refusing.ready()) << refusing.err();
  r = tavutest::request(refusing.port(), "GET", "/tavu/shared/f.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden\n");
}

// The configuration file replaces the rules of the command line, sets what only it can set,
// and without a log key turns the log file of --log off.
TEST(Cli, ConfigurationFileValuesTakeEffect) {
  TempDir tmp;
  const std::string dir = tmp.mkdir("share");
  tmp.write("share/f.txt", "shared file");
  const std::string logs = tmp.file("logs");
  // The backquotes enclose the whole rule, not just the password.
  const std::string cfg = tmp.write("tavu.ini", "html.title = Test Title\nrule = `admin:p#w:rw`\n");
  tavutest::TavuServer server({"--path", dir + "|" + tmp.file("nope"), "--allow=127.0.0.1 ",
                               "--rule= ::r ", "--log=" + logs, "--file=" + cfg});
  ASSERT_TRUE(server.ready()) << server.err();
  const unsigned port = server.port();

  auto r = tavutest::request(port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("document.title = 'Test Title';"), std::string::npos) << r.body;
  // The file's rule replaced "::r": the guest has "RW" on the root again, and the password
  // in backquotes keeps its "#".
  r = tavutest::request(port, "POST", "/tavu/newdir", {tavutest::kFormType}, "filepath=guest");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(tavutest::loginCookie(port, "admin", "p#w").empty());
  // "p" is what would be left if the "#" cut the value short; it must not log in.
  r = tavutest::request(port, "POST", "/tavu/session", {tavutest::kFormType}, "user=admin&pwd=p");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"user or password is wrong"})");
  r = tavutest::request(port, "GET", "/tavu/shared/f.txt");
  EXPECT_EQ(r.body, "shared file");
  // The absence check below means something only once the download has been logged, so this waits
  // for it on the program's output first.
  ASSERT_TRUE(server.waitForOutput("download '/f.txt'"));
  struct stat st {};
  EXPECT_NE(stat((logs + "/ops.log").c_str(), &st), 0);
}

}  // namespace
